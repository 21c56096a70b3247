// The store's operations as Lua scripts, one per call so that each is atomic in Redis, and the
// mails as JSON lines that are checked on the way back.
//
// Keys of one mailbox share the hash tag of its address: lapse:{a}:box (owner, client, bytes,
// renewed), lapse:{a}:mails (a list of "<bytes> <json>"), lapse:{a}:last ("<lapse time> <session>",
// kept a day). They expire with the lapse; the scripts also check the renewal time.
// The counts cross hash slots, so these scripts want one Redis, not a Cluster: lapse:all (live
// addresses by lapse time), lapse:held (bytes per address) with lapse:bytes (their sum), and
// lapse:session:S and lapse:client:C (addresses by lapse time). Lapsed addresses leave them when a
// script finds them past their time, so a mailbox whose keys expired stops counting.
#include "store/redis_store.h"

#include "base/log.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>

using nlohmann::json;

namespace {
// ARGV[1..8], every script: the test clock's shift, the lapse, the address, the limits on live
// mailboxes in all, per session and per client address, and the lapsed-address records' count
// and time kept, in milliseconds.
const char prelude[] = R"lua(
local B, M, L = KEYS[1], KEYS[2], KEYS[3]
local ALL, HELD, BYTES, LASTS = 'lapse:all', 'lapse:held', 'lapse:bytes', 'lapse:lasts'
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) + tonumber(ARGV[1])
local lapse, addr, day = tonumber(ARGV[2]), ARGV[3], tonumber(ARGV[8])
-- Counts that do not parse count as zero, rather than failing every later call.
local function total() return tonumber(redis.call('GET', BYTES)) or 0 end
local function drop(a)
  local b = tonumber(redis.call('HGET', HELD, a)) or 0
  redis.call('HDEL', HELD, a)
  redis.call('ZREM', ALL, a)
  if b ~= 0 then redis.call('SET', BYTES, math.max(0, total() - b)) end
end
-- A lapsed mailbox's mails go with their count, not later when Redis gets to their expiry.
local function prune()
  for _, a in ipairs(redis.call('ZRANGEBYSCORE', ALL, '-inf', '(' .. now, 'LIMIT', 0, 100)) do
    drop(a)
    redis.call('UNLINK', 'lapse:{' .. a .. '}:box', 'lapse:{' .. a .. '}:mails')
  end
  redis.call('ZREMRANGEBYSCORE', LASTS, '-inf', '(' .. (now - day))
end
local function live()
  local r = tonumber(redis.call('HGET', B, 'renewed'))
  return r ~= nil and r + lapse >= now
end
local function counted(key)
  redis.call('ZREMRANGEBYSCORE', key, '-inf', '(' .. now)
  return redis.call('ZCARD', key)
end
local function count_in(key, till)
  redis.call('ZADD', key, till, addr)
  redis.call('PEXPIRE', key, lapse)
end
local function remember(owner, till)
  redis.call('SET', L, till .. ' ' .. owner, 'PX', lapse + day)
  redis.call('ZADD', LASTS, till, addr)
  local extra = redis.call('ZCARD', LASTS) - tonumber(ARGV[7])
  if extra > 0 then
    local oldest = redis.call('ZPOPMIN', LASTS, extra)
    for i = 1, #oldest, 2 do redis.call('DEL', 'lapse:{' .. oldest[i] .. '}:last') end
  end
end
local function renew()
  local owner = redis.call('HGET', B, 'owner') or ''
  local client = redis.call('HGET', B, 'client') or ''
  local till = now + lapse
  redis.call('HSET', B, 'renewed', now)
  redis.call('PEXPIRE', B, lapse)
  redis.call('PEXPIRE', M, lapse)
  redis.call('ZADD', ALL, till, addr)
  count_in('lapse:session:' .. owner, till)
  if client ~= '' then count_in('lapse:client:' .. client, till) end
  remember(owner, till)
end
local function open(session, client)
  if redis.call('ZCARD', ALL) >= tonumber(ARGV[4]) then return 'full' end
  if counted('lapse:session:' .. session) >= tonumber(ARGV[5]) then return 'session_full' end
  if client ~= '' and counted('lapse:client:' .. client) >= tonumber(ARGV[6]) then
    return 'address_full'
  end
  drop(addr)
  redis.call('DEL', B, M)
  redis.call('HSET', B, 'owner', session, 'client', client, 'bytes', 0)
  renew()
  return 'granted'
end
prune()
)lua";

// ARGV[9]: the session; ARGV[10]: the client address, empty for our own networks.
const char claim_body[] = R"lua(
if live() then
  if redis.call('HGET', B, 'owner') ~= ARGV[9] then return 'taken' end
  renew()
  return 'granted'
end
return open(ARGV[9], ARGV[10])
)lua";

// ARGV[9]: the session. A lapsed address comes back to its last session if nobody took it.
const char fetch_body[] = R"lua(
local back = 0
if not live() then
  local till, holder = string.match(redis.call('GET', L) or '', '^(%d+) (.*)$')
  if holder ~= ARGV[9] or tonumber(till) + day < now or open(ARGV[9], '') ~= 'granted' then
    return {'unknown'}
  end
  back = 1
end
if redis.call('HGET', B, 'owner') ~= ARGV[9] then return {'not_yours'} end
renew()
return {'mails', back, redis.call('LRANGE', M, 0, -1)}
)lua";

// 2: lapsed, but its last session may come back for it within the day.
const char accepts_body[] = R"lua(
if live() then return 1 end
local till = string.match(redis.call('GET', L) or '', '^(%d+) ')
if till and tonumber(till) + day >= now then return 2 end
return 0
)lua";

// ARGV[9..13]: the mail's bytes, the mailbox's mail and byte limits, the store's, the entry.
// The oldest mails make room, but only once the mail is known to fit.
const char deliver_body[] = R"lua(
if not live() then return 'lapsed' end
local size, most, box_bytes = tonumber(ARGV[9]), tonumber(ARGV[10]), tonumber(ARGV[11])
if size > box_bytes then return 'too_large' end
local bytes = tonumber(redis.call('HGET', B, 'bytes')) or 0
local n = redis.call('LLEN', M)
local freed, dropped = 0, 0
while dropped < n and (bytes - freed + size > box_bytes or n - dropped + 1 > most) do
  freed = freed + (tonumber(string.match(redis.call('LINDEX', M, dropped), '^(%d+) ')) or 0)
  dropped = dropped + 1
end
if total() - freed + size > tonumber(ARGV[12]) then
  return 'full'
end
if dropped > 0 then redis.call('LTRIM', M, dropped, -1) end
redis.call('RPUSH', M, ARGV[13])
redis.call('PEXPIRE', M, redis.call('PTTL', B))
redis.call('HSET', B, 'bytes', bytes - freed + size)
redis.call('HSET', HELD, addr, (tonumber(redis.call('HGET', HELD, addr)) or 0) - freed + size)
redis.call('SET', BYTES, total() - freed + size)
return 'stored'
)lua";

redis_store::script make_script(const char *body)
{
    redis_store::script s { std::string(prelude) + body, {} };
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(s.text.data()), s.text.size(), digest);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : digest) {
        s.sha += digits[byte >> 4];
        s.sha += digits[byte & 15];
    }
    return s;
}

const redis_store::script claim_script = make_script(claim_body);
const redis_store::script fetch_script = make_script(fetch_body);
const redis_store::script accepts_script = make_script(accepts_body);
const redis_store::script deliver_script = make_script(deliver_body);

// A reply Redis gave as an error, or none: logged, and the call is answered as unavailable.
bool usable(const std::optional<redis_reply> &reply)
{
    if (reply && reply->type == redis_reply::error)
        log_event("store: Redis answered an error: " + reply->string);
    return reply && reply->type != redis_reply::error;
}

// A mail as the list keeps it, "<bytes> <json>", and the bytes it counts for: at least what the
// list holds of it, which escaping can make several times the mail's own bytes.
struct list_entry
{
    std::size_t bytes;
    std::string text;
};

list_entry entry(const stored_mail &mail)
{
    json record { { "time", mail.time } };
    const std::pair<const char *, const std::optional<std::string> *> fields[]
        = { { "subject", &mail.subject }, { "body", &mail.body }, { "from", &mail.from },
              { "to", &mail.to } };
    for (const auto &[name, value] : fields)
        if (*value)
            record[name] = **value;
    std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::size_t bytes = std::max(mail_bytes(mail), text.size() + 24);
    return { bytes, std::to_string(bytes) + " " + text };
}

std::optional<std::string> text_field(const json &record, const char *name)
{
    const auto found = record.find(name);
    if (found == record.end())
        return std::nullopt;
    if (!found->is_string())
        throw std::invalid_argument(std::string("field ") + name + " is not text");
    return found->get<std::string>();
}

mail_ptr parse_entry(const std::string &text)
{
    const std::size_t space = text.find(' ');
    const json record = json::parse(
        space == std::string::npos ? std::string_view() : std::string_view(text).substr(space + 1),
        nullptr, false);
    if (!record.is_object() || !record.value("time", json()).is_number_integer())
        throw std::invalid_argument("not a mail record");
    auto mail = std::make_shared<stored_mail>();
    mail->subject = text_field(record, "subject");
    mail->body = text_field(record, "body");
    mail->from = text_field(record, "from");
    mail->to = text_field(record, "to");
    mail->time = record["time"].get<std::int64_t>();
    return mail;
}

std::vector<mail_ptr> parse_mails(const redis_reply &list, const std::string &address)
{
    std::vector<mail_ptr> mails;
    for (const redis_reply &item : list.items) {
        try {
            mails.push_back(parse_entry(item.string));
        } catch (const std::exception &e) {
            log_event("store: a mail of " + address + " skipped: " + e.what());
        }
    }
    return mails;
}

std::string key(const std::string &address, const char *part)
{
    return "lapse:{" + address + "}:" + part;
}
} // namespace

redis_store::redis_store(std::vector<boost::asio::io_context *> loops, std::string domain,
    store_limits l, redis_endpoint endpoint, shift s)
    : mail_store(std::move(domain)), limits(l), later(std::move(s))
{
    for (boost::asio::io_context *loop : loops)
        links.push_back(std::make_shared<redis_link>(*loop, endpoint));
}

redis_store::~redis_store()
{
    for (const auto &link : links)
        link->close();
}

const std::shared_ptr<redis_link> &redis_store::link() const
{
    for (const auto &l : links)
        if (l->runs_in_this_thread())
            return l;
    return links.front();
}

void redis_store::run(
    const script &which, const std::string &address, std::vector<std::string> extra, answer done)
{
    using std::to_string;
    const auto shifted = later ? later() : std::chrono::milliseconds(0);
    std::vector<std::string> args { "EVALSHA", which.sha, "3", key(address, "box"),
        key(address, "mails"), key(address, "last"), to_string(shifted.count()),
        to_string(std::chrono::milliseconds(limits.lapse).count()), address,
        to_string(limits.max_mailboxes), to_string(limits.session_mailboxes),
        to_string(limits.address_mailboxes), to_string(limits.lapsed_records),
        to_string(std::chrono::milliseconds(limits.lapsed_kept).count()) };
    args.insert(
        args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    // Redis may have forgotten the script (a restart): sent once more in full.
    link()->call(args,
        [link = link(), args, text = which.text, done = std::move(done)](
            std::optional<redis_reply> reply) mutable {
            if (!reply || reply->type != redis_reply::error
                || reply->string.rfind("NOSCRIPT", 0) != 0)
                return done(std::move(reply));
            args[0] = "EVAL";
            args[1] = text;
            link->call(args, std::move(done));
        });
}

void redis_store::apply(const std::string &session, const std::string &name,
    const client_info &client, std::function<void(claim, const std::string &)> done)
{
    const std::string address = lower(name) + "@" + domain();
    run(claim_script, address, { session, client.own ? std::string() : client.address },
        [address, done = std::move(done)](std::optional<redis_reply> reply) {
            static const std::pair<const char *, claim> outcomes[]
                = { { "granted", claim::granted }, { "taken", claim::taken },
                      { "full", claim::full }, { "session_full", claim::session_full },
                      { "address_full", claim::address_full } };
            if (!usable(reply))
                return done(claim::unavailable, address);
            for (const auto &[text, outcome] : outcomes)
                if (reply->string == text)
                    return done(outcome, address);
            log_event("store: a claim's reply does not parse: " + reply->string);
            done(claim::unavailable, address);
        });
}

void redis_store::fetch(const std::string &session, const std::string &address,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    const std::string key = lower(address);
    run(fetch_script, key, { session },
        [key, done = std::move(done)](std::optional<redis_reply> reply) {
            if (!usable(reply) || reply->type != redis_reply::array || reply->items.empty())
                return done(read::unavailable, {});
            const std::string &outcome = reply->items[0].string;
            if (outcome == "unknown")
                return done(read::unknown, {});
            if (outcome == "not_yours")
                return done(read::not_yours, {});
            if (outcome != "mails" || reply->items.size() != 3) {
                log_event("store: a fetch's reply does not parse");
                return done(read::unavailable, {});
            }
            if (reply->items[1].number == 1)
                log_event("mailbox " + key + " renewed for its last holder");
            done(read::mails, parse_mails(reply->items[2], key));
        });
}

void redis_store::accepts(const std::string &address, std::function<void(recipient)> done)
{
    run(accepts_script, lower(address), {},
        [done = std::move(done)](std::optional<redis_reply> reply) {
            if (!usable(reply) || reply->type != redis_reply::integer)
                return done(recipient::unavailable);
            done(reply->number == 1      ? recipient::live
                    : reply->number == 2 ? recipient::resting
                                         : recipient::unknown);
        });
}

void redis_store::deliver(
    const std::vector<std::string> &recipients, mail_ptr mail, std::function<void(delivery)> done)
{
    struct tally
    {
        std::mutex lock;
        delivery report;
        std::size_t left;
        std::function<void(delivery)> done;
    };
    if (recipients.empty())
        return done({});
    const auto shared = std::make_shared<tally>();
    shared->left = recipients.size();
    shared->done = std::move(done);
    using std::to_string;
    const list_entry record = entry(*mail);
    for (const std::string &to : recipients)
        run(deliver_script, lower(to),
            { to_string(record.bytes), to_string(limits.max_mails), to_string(limits.mailbox_bytes),
                to_string(limits.store_bytes), record.text },
            [shared](std::optional<redis_reply> reply) {
                const std::string outcome = usable(reply) ? reply->string : std::string();
                std::unique_lock<std::mutex> hold(shared->lock);
                delivery &r = shared->report;
                ++(outcome == "stored"           ? r.stored
                        : outcome == "lapsed"    ? r.lapsed
                        : outcome == "too_large" ? r.too_large
                        : outcome == "full"      ? r.full
                                                 : r.unavailable);
                if (--shared->left == 0) {
                    hold.unlock();
                    shared->done(r);
                }
            });
}
