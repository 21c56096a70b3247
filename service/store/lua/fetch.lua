-- A fetch that finds a renewal due, or the mailbox lapsed: after clock.lua and mailbox.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes: as mailbox.lua states. A due renewal renews the box, its mails, its files and its
-- last holder's record together (renew()); a fetch that is not due writes nothing.
-- -------------------------------------------------------------------------------------------------
-- ARGV[5]: the session.
-- Returns {'mails', lapse time or 0 when not renewed, client field, version}; {'not_yours'};
-- {'resting'} for a lapsed address that this session may take back; or {'unknown'}.
local f = redis.call('HMGET', B, 'owner', 'renewed', 'client', 'version')
local renewed = tonumber(f[2])
if not renewed or renewed + lapse < now then return {rested(ARGV[5]) and 'resting' or 'unknown'} end
if f[1] ~= ARGV[5] then return {'not_yours'} end
local till = 0
if renewed + every <= now then till = renew() end
return {'mails', till, f[3] or '', tonumber(f[4]) or 0}
