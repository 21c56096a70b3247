-- Opens the scripts of a shard of the totals, after clock.lua.
-- KEYS[1..2]: lapse:{total:R}:boxes (live addresses by lapse time) and lapse:{total:R}:bytes
-- (their bytes by address, the sum in field "").
local Z, H = KEYS[1], KEYS[2]
local function forget(a)
  local b = tonumber(redis.call('HGET', H, a)) or 0
  redis.call('HDEL', H, a)
  redis.call('ZREM', Z, a)
  if b ~= 0 then redis.call('HINCRBY', H, '', -b) end
end
