-- A mailbox's files renewed with its box.
-- KEYS[1..2]: lapse:{A}:box, lapse:{A}:files.
-- Returns the files' tokens, whose pointers are then renewed too; none when either key is gone.
local kept = redis.call('PTTL', KEYS[1])
if kept <= 0 or redis.call('EXISTS', KEYS[2]) == 0 then return {} end
redis.call('PEXPIRE', KEYS[2], kept)
local tokens = {}
for _, field in ipairs(redis.call('HKEYS', KEYS[2])) do
  if #field == 64 then tokens[#tokens + 1] = field end
end
return tokens
