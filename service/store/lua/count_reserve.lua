-- Reserves a place for an address among those a session, a client address or a network holds:
-- after clock.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes. A count holds live addresses, each scored by its mailbox's lapse time; the count
-- itself is given the time a place is kept (ARGV[4]) whenever a place is added or renewed, so it
-- lapses with its newest place (give or take the moment between a mailbox's script and its
-- count's), and a place past its score is dropped by the next reservation.
-- -------------------------------------------------------------------------------------------------
-- KEYS[1]: lapse:{session:S}:boxes, lapse:{client:C}:boxes or lapse:{network:N}:boxes, the
-- live addresses by lapse time.
-- ARGV[2..4]: the address, the limit, how long a place is kept (ms).
-- Returns 'held' when the address has its place already, 'full', or 'added'.
local K, addr = KEYS[1], ARGV[2]
redis.call('ZREMRANGEBYSCORE', K, '-inf', '(' .. now)
if redis.call('ZSCORE', K, addr) then return 'held' end
if redis.call('ZCARD', K) >= tonumber(ARGV[3]) then return 'full' end
redis.call('ZADD', K, now + tonumber(ARGV[4]), addr)
redis.call('PEXPIRE', K, ARGV[4])
return 'added'
