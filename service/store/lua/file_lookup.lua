-- Finds a kept file in a mailbox: after clock.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: writes nothing, so every key keeps the lifetime mailbox.lua gives it; a file is
-- served only while its box is live and its mail is in the list, so none is served past its mail.
-- -------------------------------------------------------------------------------------------------
-- KEYS[1..3]: lapse:{A}:box, lapse:{A}:mails, lapse:{A}:files.
-- ARGV[2..3]: how long a renewal keeps a mailbox (ms), the file's token.
-- Returns {'found', "{name,type}", the bytes} while the mailbox lives and the file's mail is still
-- in its list (deliver.lua says how its ordinal tells), else {'unknown'}.
local B, M, F, token = KEYS[1], KEYS[2], KEYS[3], ARGV[3]
local renewed = tonumber(redis.call('HGET', B, 'renewed'))
if not renewed or renewed + tonumber(ARGV[2]) < now then return {'unknown'} end
local meta = redis.call('HGET', F, token .. ':meta')
local place, about = string.match(meta or '', '^(%d+) (.*)$')
local version = tonumber(redis.call('HGET', B, 'version')) or 0
if not place or tonumber(place) <= version - redis.call('LLEN', M) then return {'unknown'} end
return {'found', about, redis.call('HGET', F, token) or ''}
