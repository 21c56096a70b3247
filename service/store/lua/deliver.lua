-- Decides on one mail whose entry the RPUSH before it, in the same transaction (MULTI/EXEC), put
-- at the end of the mailbox's list, and stores its kept files: after clock.lua alone, as it runs
-- more than any script but the fetch's and needs nothing of mailbox.lua. It never reads the new
-- entry, which Lua would copy and hash: it sees it by the list's length, and takes it off again
-- (LTRIM to the one before) whenever the mail is not stored.
--
-- Keys, each lapsing no later than the box, so that nothing outlives its mailbox:
--   KEYS[1] lapse:{A}:box    the mailbox (renewed, bytes, version); its lifetime is the claim's and
--                            the renewals', never changed here.
--   KEYS[2] lapse:{A}:mails  the list of entries, "<bytes> <object>"; a list the push made afresh
--                            is given the box's time to live here, in the same transaction.
--   KEYS[3] lapse:{A}:files  the kept files and identities; made with the first mail, files or
--                            none, with the box's time to live.
-- ARGV[2..7]: how long a renewal keeps the mailbox (ms); the entry's bytes; the mailbox's mail
-- and byte limits; the store's byte limit and the bytes held in all as this process knows them.
-- ARGV[8]: the message's identity, or empty. ARGV[9..]: the mail's kept files, each as its token
-- (which names this mailbox, redis_files.h), "{name,type}" and its bytes.
-- Returns {'stored', by how much the mailbox grew, the box's time to live in ms}, or {'lapsed'},
-- {'too_large'}, {'full'}, or the error of a box that is not a hash, the entry taken off in every
-- case but the first. A mail whose identity the box holds is a sender's retry after a reply it
-- did not get: 'stored' again, growing nothing, the entry taken off. The oldest mails make room,
-- but only once the mail is known to fit; their files and identities go with them.
--
-- A mail's ordinal is the box's version after the delivery that stored it: every delivery adds
-- one to the version and one mail at the list's end, and mails leave from its front, so the list
-- holds the mails whose ordinals are above the version less its length. The files hash keeps
-- TOKEN -> bytes, TOKEN:meta -> "<ordinal> <about>", mail:ORDINAL -> the mail's tokens, and
-- id:IDENTITY -> its mail's ordinal with of:ORDINAL -> the identity.
local B, M, F = KEYS[1], KEYS[2], KEYS[3]
local function refused(reply)
  redis.call('LTRIM', M, 0, -2)
  return reply
end
local f = redis.pcall('HMGET', B, 'renewed', 'bytes', 'version')
if f.err then return refused(f) end
local renewed = tonumber(f[1])
if not renewed or renewed + tonumber(ARGV[2]) < now then return refused({'lapsed'}) end
local size, most, box_bytes = tonumber(ARGV[3]), tonumber(ARGV[4]), tonumber(ARGV[5])
if size > box_bytes then return refused({'too_large'}) end
local bytes = tonumber(f[2]) or 0
local version = tonumber(f[3]) or 0
local n = redis.call('LLEN', M) - 1 -- the mails before this one
local identity = ARGV[8]
if identity ~= '' then
  local held = tonumber(redis.call('HGET', F, 'id:' .. identity))
  if held and held > version - n then return refused({'stored', 0, redis.call('PTTL', B)}) end
end
local freed, dropped = 0, 0
while dropped < n and (bytes - freed + size > box_bytes or n - dropped + 1 > most) do
  freed = freed + (tonumber(string.match(redis.call('LINDEX', M, dropped), '^(%d+) ')) or 0)
  dropped = dropped + 1
end
if tonumber(ARGV[7]) - freed + size > tonumber(ARGV[6]) then return refused({'full'}) end
local function ordinal(k) return string.format('%.0f', k) end
if dropped > 0 then
  redis.call('LTRIM', M, dropped, -1)
  for k = version - n + 1, version - n + dropped do
    local tokens = redis.call('HGET', F, 'mail:' .. ordinal(k))
    if tokens then
      for t in string.gmatch(tokens, '%x+') do redis.call('HDEL', F, t, t .. ':meta') end
      redis.call('HDEL', F, 'mail:' .. ordinal(k))
    end
    local gone = redis.call('HGET', F, 'of:' .. ordinal(k))
    if gone then redis.call('HDEL', F, 'id:' .. gone, 'of:' .. ordinal(k)) end
  end
end
-- A list made afresh lapses with its box; one that was there already does.
local kept = redis.call('PTTL', B)
if n == 0 then redis.call('PEXPIRE', M, kept) end
version = version + 1
redis.call('HSET', B, 'bytes', bytes - freed + size, 'version', ordinal(version))
-- The files hash is made with the first mail, files or none: while Redis Cluster moves a slot, a
-- script whose keys exist in part is refused (TRYAGAIN) until the move is done. It lapses with its
-- box from the start (an earlier release gave it no lifetime when a first mail had files).
local files_kept = redis.call('PTTL', F)
if files_kept == -2 then redis.call('HSET', F, '', '') end
if files_kept < 0 then redis.call('PEXPIRE', F, kept) end
if identity ~= '' then
  redis.call('HSET', F, 'id:' .. identity, ordinal(version), 'of:' .. ordinal(version), identity)
end
if #ARGV > 8 then
  local tokens = {}
  for i = 9, #ARGV - 2, 3 do
    redis.call('HSET', F, ARGV[i], ARGV[i + 2], ARGV[i] .. ':meta', ordinal(version) .. ' ' .. ARGV[i + 1])
    tokens[#tokens + 1] = ARGV[i]
  end
  redis.call('HSET', F, 'mail:' .. ordinal(version), table.concat(tokens, ' '))
end
return {'stored', size - freed, kept}
