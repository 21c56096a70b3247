-- Opens a mailbox's scripts, after clock.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes. A mailbox's mails and files never outlive its box: the box is made by open() with
-- the time a renewal keeps it (ARGV[2]), the mails and the files by deliver.lua with the box's
-- time to live left, and renew() gives all three the same new one. The last holder's record
-- outlives the box by the time a lapsed address is kept (ARGV[4]) and no more.
-- -------------------------------------------------------------------------------------------------
-- KEYS[1..4]: lapse:{A}:box, lapse:{A}:mails, lapse:{A}:last, lapse:{A}:files.
-- ARGV[2..4], in ms: how long a renewal keeps the mailbox, how long after one the next is due,
-- and how long a lapsed address is kept for its last session.
local B, M, L, F = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local lapse, every, day = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local function live()
  local r = tonumber(redis.call('HGET', B, 'renewed'))
  return r ~= nil and r + lapse >= now
end
-- Whether the session last held this lapsed address within the day.
local function rested(session)
  local till, holder = string.match(redis.call('GET', L) or '', '^(%d+) (.*)$')
  return holder == session and tonumber(till) + day >= now
end
local function renew()
  local till = now + lapse
  redis.call('HSET', B, 'renewed', now)
  redis.call('PEXPIRE', B, lapse)
  redis.call('PEXPIRE', M, lapse)
  redis.call('PEXPIRE', F, lapse)
  redis.call('SET', L, till .. ' ' .. (redis.call('HGET', B, 'owner') or ''), 'PX', lapse + day)
  return till
end
local function open(session, client)
  redis.call('DEL', B, M, F) -- an earlier holder's mails and files
  redis.call('HSET', B, 'owner', session, 'client', client, 'bytes', 0, 'version',
    string.format('%.0f', now * 1000))
  return renew()
end
