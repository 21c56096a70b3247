-- Gives an address's place in a count back (a claim not granted): after clock.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as count_reserve.lua states; a count left empty is gone with its last place.
-- -------------------------------------------------------------------------------------------------
-- KEYS[1]: the count. ARGV[2]: the address.
-- Returns ZREM's answer.
return redis.call('ZREM', KEYS[1], ARGV[2])
