-- Reads a shard of the totals, adding what this process's mails added since its last reading,
-- and forgets the addresses lapsed: after clock.lua and totals_prelude.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as totals_prelude.lua states.
-- -------------------------------------------------------------------------------------------------
-- ARGV[2..]: address and bytes in turn, each counted only while the shard holds its address.
-- Returns {live addresses, bytes}.
local added = 0
for i = 2, #ARGV - 1, 2 do
  if redis.call('ZSCORE', Z, ARGV[i]) then
    redis.call('HINCRBY', H, ARGV[i], ARGV[i + 1])
    added = added + tonumber(ARGV[i + 1])
  end
end
if added ~= 0 then redis.call('HINCRBY', H, '', added) end
for _, a in ipairs(redis.call('ZRANGEBYSCORE', Z, '-inf', '(' .. now, 'LIMIT', 0, 1000)) do
  forget(a)
end
return {redis.call('ZCARD', Z), tonumber(redis.call('HGET', H, '')) or 0}
