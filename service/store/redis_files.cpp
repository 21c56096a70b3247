// The files' scripts and their arguments. A mail's place in its mailbox is its ordinal: the box's
// version after the delivery that stored it, since every delivery adds one to the version and one
// mail to the list's end, and mails leave from the front. So the list holds the mails whose
// ordinals are above the version less its length, and a file of another is not served, whoever
// dropped the mail (a process of the release before, which keeps no files, too).
#include "store/redis_files.h"

#include "base/json_text.h"

using nlohmann::json;

std::string files_key(const std::string &address)
{
    return "lapse:{" + address + "}:files";
}

std::string pointer_key(const std::string &token)
{
    return "lapse:{file:" + token + "}";
}

// The files hash: TOKEN -> bytes, TOKEN:meta -> "<ordinal> <about>", mail:ORDINAL -> its tokens.
std::string delivery_keeping_files(const std::string &delivery_body)
{
    return R"lua(
local F = KEYS[4]
local function ordinal(n) return string.format('%.0f', n) end
local version = tonumber(redis.call('HGET', B, 'version')) or 0
local length = redis.call('LLEN', M)
local function deliver()
)lua" + delivery_body
        + R"lua(
end
local r = deliver()
if r[1] ~= 'stored' then return r end
version = version + 1
for k = version - length, version - redis.call('LLEN', M) do -- the mails dropped
  local tokens = redis.call('HGET', F, 'mail:' .. ordinal(k))
  if tokens then
    for t in string.gmatch(tokens, '%x+') do redis.call('HDEL', F, t, t .. ':meta') end
    redis.call('HDEL', F, 'mail:' .. ordinal(k))
  end
end
if #ARGV > 10 then
  local tokens = {}
  for i = 11, #ARGV - 2, 3 do
    redis.call('HSET', F, ARGV[i], ARGV[i + 2], ARGV[i] .. ':meta', ordinal(version) .. ' ' .. ARGV[i + 1])
    tokens[#tokens + 1] = ARGV[i]
  end
  redis.call('HSET', F, 'mail:' .. ordinal(version), table.concat(tokens, ' '))
end
-- Kept from the first mail on, files or none: while Redis Cluster moves a slot, a script whose
-- keys exist in part is refused (TRYAGAIN) until the move is done.
redis.call('HSETNX', F, '', '')
redis.call('PEXPIRE', F, redis.call('PTTL', B))
return r
)lua";
}

std::vector<std::string> file_arguments(const served_mail &mail)
{
    std::vector<std::string> argv;
    for (const kept_attachment &a : mail.attachments) {
        argv.push_back(a.token);
        argv.push_back(json_text({ { "name", a.name }, { "type", a.type } }));
        argv.push_back(a.bytes ? *a.bytes : std::string());
    }
    return argv;
}

const char file_lookup_body[] = R"lua(
local B, M, F, token = KEYS[1], KEYS[2], KEYS[3], ARGV[3]
local renewed = tonumber(redis.call('HGET', B, 'renewed'))
if not renewed or renewed + tonumber(ARGV[2]) < now then return {'unknown'} end
local meta = redis.call('HGET', F, token .. ':meta')
local place, about = string.match(meta or '', '^(%d+) (.*)$')
local version = tonumber(redis.call('HGET', B, 'version')) or 0
if not place or tonumber(place) <= version - redis.call('LLEN', M) then return {'unknown'} end
return {'found', about, redis.call('HGET', F, token) or ''}
)lua";

std::optional<kept_attachment> found_file(const redis_reply &reply, const std::string &token)
{
    if (reply.type != redis_reply::array || reply.items.size() != 3
        || reply.items[0].string != "found")
        return std::nullopt;
    const json about = json::parse(reply.items[1].string, nullptr, false);
    if (!about.is_object() || !about.value("name", json()).is_string()
        || !about.value("type", json()).is_string())
        return std::nullopt;
    return kept_attachment { token, about["name"].get<std::string>(),
        about["type"].get<std::string>(),
        std::make_shared<const std::string>(reply.items[2].string) };
}

const char files_renewal_lua[] = R"lua(#!lua
local kept = redis.call('PTTL', KEYS[1])
if kept <= 0 or redis.call('EXISTS', KEYS[2]) == 0 then return {} end
redis.call('PEXPIRE', KEYS[2], kept)
local tokens = {}
for _, field in ipairs(redis.call('HKEYS', KEYS[2])) do
  if #field == 64 then tokens[#tokens + 1] = field end
end
return tokens
)lua";

// A pointer is a set, since one mail may go to several mailboxes; it lives as long as the longest
// lived of them, or a little longer, and leads to nothing once they have lapsed.
const char pointer_lua[] = R"lua(#!lua
if ARGV[3] ~= '' then redis.call('SADD', KEYS[1], ARGV[3]) end
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if redis.call('PTTL', KEYS[1]) < tonumber(ARGV[2]) then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 1
)lua";
