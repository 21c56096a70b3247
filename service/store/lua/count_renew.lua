-- Renews an address's place in a count (see count_reserve.lua): after clock.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as count_reserve.lua states; a place only ever moves later (GT), with its mailbox's
-- renewal, and the count's own time to live with it.
-- -------------------------------------------------------------------------------------------------
-- KEYS[1]: the count. ARGV[2..4]: the address, its new lapse time, how long a place is kept (ms).
-- Returns PEXPIRE's answer.
redis.call('ZADD', KEYS[1], 'GT', ARGV[3], ARGV[2])
return redis.call('PEXPIRE', KEYS[1], ARGV[4])
