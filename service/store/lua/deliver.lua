-- Stores one mail in a mailbox: after clock.lua alone, as it runs more than any script but the
-- fetch's and needs nothing of mailbox.lua.
-- KEYS[1..2]: lapse:{A}:box, lapse:{A}:mails.
-- ARGV[2..7]: how long a renewal keeps the mailbox (ms); the entry's bytes; the mailbox's mail
-- and byte limits; the store's byte limit and the bytes held in all as this process knows them.
-- ARGV[8]: the list entry, "<bytes> <object>".
-- Returns {'stored', by how much the mailbox grew}, or {'lapsed'}, {'too_large'}, {'full'}. The
-- oldest mails make room, but only once the mail is known to fit. The box is read once and
-- written once.
local B, M = KEYS[1], KEYS[2]
local f = redis.call('HMGET', B, 'renewed', 'bytes', 'version')
local renewed = tonumber(f[1])
if not renewed or renewed + tonumber(ARGV[2]) < now then return {'lapsed'} end
local size, most, box_bytes = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
if size > box_bytes then return {'too_large'} end
local bytes = tonumber(f[2]) or 0
local n = redis.call('LLEN', M)
local freed, dropped = 0, 0
while dropped < n and (bytes - freed + size > box_bytes or n - dropped + 1 > most) do
  freed = freed + (tonumber(string.match(redis.call('LINDEX', M, dropped), '^(%d+) ')) or 0)
  dropped = dropped + 1
end
if tonumber(ARGV[7]) - freed + size > tonumber(ARGV[6]) then return {'full'} end
if dropped > 0 then redis.call('LTRIM', M, dropped, -1) end
-- A list made afresh lapses with its box; one that was there already does.
if redis.call('RPUSH', M, ARGV[8]) == 1 then redis.call('PEXPIRE', M, redis.call('PTTL', B)) end
redis.call('HSET', B, 'bytes', bytes - freed + size,
  'version', string.format('%.0f', (tonumber(f[3]) or 0) + 1))
return {'stored', size - freed}
