-- Opens every script. "#!lua" makes a Cluster node refuse a key of another slot than the first
-- key's, even where that node holds both.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: touches no key.
-- -------------------------------------------------------------------------------------------------
-- ARGV[1]: the test clock's shift in milliseconds (0 in service).
-- Sets `now`: Redis's clock in milliseconds, the one clock that all processes share.
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) + tonumber(ARGV[1])
