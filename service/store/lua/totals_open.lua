-- A mailbox opened, in its shard of the totals: after clock.lua and totals_prelude.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as totals_prelude.lua states.
-- -------------------------------------------------------------------------------------------------
-- ARGV[2..3]: the address and its lapse time. Returns ZADD's answer.
forget(ARGV[2])
return redis.call('ZADD', Z, ARGV[3], ARGV[2])
