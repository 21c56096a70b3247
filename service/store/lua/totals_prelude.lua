-- Opens the scripts of a shard of the totals, after clock.lua.
-- -------------------------------------------------------------------------------------------------
-- Lifetimes. A shard's two keys are shared by every mailbox of its slots and have no time to live
-- of their own; what they hold of a mailbox does not outlive it by more than the readings after its
-- lapse time: each reading (totals_read.lua, once a second) forgets up to 1000 lapsed addresses,
-- their bytes with them, and an address opened afresh is forgotten before it is added again.
-- -------------------------------------------------------------------------------------------------
-- KEYS[1..2]: lapse:{total:R}:boxes (live addresses by lapse time) and lapse:{total:R}:bytes
-- (their bytes by address, the sum in field "").
local Z, H = KEYS[1], KEYS[2]
local function forget(a)
  local b = tonumber(redis.call('HGET', H, a)) or 0
  redis.call('HDEL', H, a)
  redis.call('ZREM', Z, a)
  if b ~= 0 then redis.call('HINCRBY', H, '', -b) end
end
