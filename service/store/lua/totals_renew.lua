-- A mailbox renewed, in its shard of the totals: after clock.lua and totals_prelude.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as totals_prelude.lua states.
-- -------------------------------------------------------------------------------------------------
-- ARGV[2..3]: the address and its new lapse time. Returns ZADD's answer.
return redis.call('ZADD', Z, 'GT', ARGV[3], ARGV[2])
