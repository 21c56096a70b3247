-- Gives an address's place in a count back (a claim not granted): after clock.lua.
-- KEYS[1]: the count. ARGV[2]: the address.
-- Returns ZREM's answer.
return redis.call('ZREM', KEYS[1], ARGV[2])
