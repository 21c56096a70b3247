// The store's operations as Lua scripts, each touching the keys of one hash tag only, so that each
// is atomic in Redis and Redis Cluster may keep any tag on any of its masters; the mails as JSON
// lines that are checked on the way back.
//
// A mailbox's keys share the hash tag of its address: lapse:{a}:box (owner, client, bytes,
// renewed, version), lapse:{a}:mails (a list of "<bytes> <json>"), lapse:{a}:last ("<lapse time>
// <session>", kept a day after the lapse). They expire with the lapse; the scripts also check the
// renewal time. A fetch renews only once a quarter of the lapse has passed since the last renewal,
// so that most fetches write nothing, and a renewal keeps the mailbox the lapse and a quarter: a
// mailbox lapses between the lapse and the lapse and a quarter after its last fetch. The version
// changes with every mail stored or dropped, and starts at the opening time in microseconds, so
// that a mailbox opened again does not repeat an earlier one's. A fetch reads the box with one
// HMGET, and runs its script only when a renewal is due or the mailbox has lapsed; a version this
// process has seen is answered from its cache, and otherwise the mails come with a plain LRANGE.
// Whether a recipient is taken is read the same way, without a script.
//
// A mail's kept attachments live beside it under its mailbox's tag, in lapse:{a}:files (a hash:
// TOKEN -> the bytes, TOKEN:meta -> "<ordinal> {name,type}", mail:ORDINAL -> the mail's tokens),
// written by the delivery's script with the mail's entry, which stays in the earlier release's
// form; the mail's ordinal is the box's version after that delivery (redis_files.cpp says why
// that marks its place). The same script deletes the files of the mails it drops, and a file is
// served only while its mail's ordinal is still in the list. The files key takes the box's expiry
// when written and at each renewal. A token leads to its mailboxes without a scan through
// lapse:{file:TOKEN}, a set of the addresses its mail went to under a tag of its own (any slot),
// written after the mail is stored and before it is confirmed, kept at least as long as the
// lapse and a quarter and renewed with each mailbox's files; a pointer to a lapsed mailbox leads
// to nothing and expires.
//
// What is counted across mailboxes lives under hash tags of its own, touched in calls of their own:
// - lapse:{session:S}:boxes, lapse:{client:C}:boxes and lapse:{network:N}:boxes, the live
//   addresses of a session, of a client address and of its network by lapse time. A claim reserves
//   its address there first, and gives the place back when the claim is not granted. Exact: the
//   reservation is atomic and its lapse time is the mailbox's, renewed with it. A process that dies
//   between the calls leaves a place taken until that lapse time.
// - lapse:{total:R}:boxes and lapse:{total:R}:bytes, R one of 16 shards by the address's slot:
//   live addresses by lapse time, and their bytes with the sum in field "". Each process reads
//   the shards once a second and passes what it read, with its own changes since, to the claim
//   and delivery scripts; the bytes its mails added go with its next reading, not a call per
//   mail. Approximate: other processes' claims reach this process's figure within a second and
//   their mails within two, so each limit may be passed by what all the processes grant in that
//   time. A figure that would refuse is read afresh first, so one process alone is exact. Bytes
//   a process had not yet passed on when it ended are not counted until their mailbox lapses.
// - Lapsed-address records have no cap of their own on Redis: each lapses after --lapsed-kept.
#include "store/redis_store.h"

#include "base/log.h"
#include "store/mail_cache.h"
#include "store/redis_files.h"
#include "store/redis_record.h"
#include "store/redis_router.h"
#include "store/redis_slots.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

using nlohmann::json;
using std::to_string;

namespace {
// Every script: "#!lua" makes a Cluster node refuse a key of another slot than the first key's,
// even where that node holds both. ARGV[1]: the test clock's shift in milliseconds.
const char clock_lua[] = R"lua(#!lua
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) + tonumber(ARGV[1])
)lua";

// A mailbox's scripts. ARGV[2..4], in ms: how long a renewal keeps the mailbox, how long after
// one the next is due, and how long a lapsed address is kept.
const char mailbox_lua[] = R"lua(
local B, M, L = KEYS[1], KEYS[2], KEYS[3]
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
  redis.call('SET', L, till .. ' ' .. (redis.call('HGET', B, 'owner') or ''), 'PX', lapse + day)
  return till
end
local function open(session, client)
  redis.call('DEL', B, M)
  redis.call('HSET', B, 'owner', session, 'client', client, 'bytes', 0, 'version',
    string.format('%.0f', now * 1000))
  return renew()
end
)lua";

// ARGV[5..8]: the session, the client address (empty for our own networks), whether the store
// has room for one more mailbox, and "back" when only the address's last session may open it.
const char claim_body[] = R"lua(
if live() then
  if redis.call('HGET', B, 'owner') ~= ARGV[5] then return {'taken'} end
  return {'granted', renew(), redis.call('HGET', B, 'client') or ''}
end
if ARGV[8] == 'back' and not rested(ARGV[5]) then return {'gone'} end
if ARGV[7] ~= '1' then return {'full'} end
return {'opened', open(ARGV[5], ARGV[6])}
)lua";

// ARGV[5]: the session. A lapsed address that its last session may take back is "resting". The
// lapse time is 0 when the mailbox was not renewed.
const char fetch_body[] = R"lua(
local f = redis.call('HMGET', B, 'owner', 'renewed', 'client', 'version')
local renewed = tonumber(f[2])
if not renewed or renewed + lapse < now then return {rested(ARGV[5]) and 'resting' or 'unknown'} end
if f[1] ~= ARGV[5] then return {'not_yours'} end
local till = 0
if renewed + every <= now then till = renew() end
return {'mails', till, f[3] or '', tonumber(f[4]) or 0}
)lua";

// ARGV[5..10]: the mail's bytes, the mailbox's mail and byte limits, the store's, the bytes held
// in all as this process knows them, the entry. The oldest mails make room, but only once the mail
// is known to fit; the reply says by how much the mailbox grew. A delivery is the call Redis runs
// most after a fetch: it reads the box once and writes it once.
const char deliver_body[] = R"lua(
local f = redis.call('HMGET', B, 'renewed', 'bytes', 'version')
local renewed = tonumber(f[1])
if not renewed or renewed + lapse < now then return {'lapsed'} end
local size, most, box_bytes = tonumber(ARGV[5]), tonumber(ARGV[6]), tonumber(ARGV[7])
if size > box_bytes then return {'too_large'} end
local bytes = tonumber(f[2]) or 0
local n = redis.call('LLEN', M)
local freed, dropped = 0, 0
while dropped < n and (bytes - freed + size > box_bytes or n - dropped + 1 > most) do
  freed = freed + (tonumber(string.match(redis.call('LINDEX', M, dropped), '^(%d+) ')) or 0)
  dropped = dropped + 1
end
if tonumber(ARGV[9]) - freed + size > tonumber(ARGV[8]) then return {'full'} end
if dropped > 0 then redis.call('LTRIM', M, dropped, -1) end
-- A list made afresh lapses with its box; one that was there already does.
if redis.call('RPUSH', M, ARGV[10]) == 1 then redis.call('PEXPIRE', M, redis.call('PTTL', B)) end
redis.call('HSET', B, 'bytes', bytes - freed + size,
  'version', string.format('%.0f', (tonumber(f[3]) or 0) + 1))
return {'stored', size - freed}
)lua";

// The addresses a session or a client address holds, by lapse time. ARGV[2..5]: "reserve",
// "renew" or "release", the address, the limit (reserve) or the lapse time (renew), the lapse.
const char count_body[] = R"lua(
local K, op, addr, lapse = KEYS[1], ARGV[2], ARGV[3], ARGV[5]
if op == 'release' then return redis.call('ZREM', K, addr) end
if op == 'renew' then
  redis.call('ZADD', K, 'GT', ARGV[4], addr)
  return redis.call('PEXPIRE', K, lapse)
end
redis.call('ZREMRANGEBYSCORE', K, '-inf', '(' .. now)
if redis.call('ZSCORE', K, addr) then return 'held' end
if redis.call('ZCARD', K) >= tonumber(ARGV[4]) then return 'full' end
redis.call('ZADD', K, now + tonumber(lapse), addr)
redis.call('PEXPIRE', K, lapse)
return 'added'
)lua";

// One shard of the totals: live addresses by lapse time, and their bytes. ARGV[2]: "open" or
// "renew", with ARGV[3..4] the address and its lapse time; or "read", with ARGV[3..] the bytes
// this process's mails added since its last reading, address and bytes in turn, each counted only
// while the shard still holds its address.
const char totals_body[] = R"lua(
local Z, H, op = KEYS[1], KEYS[2], ARGV[2]
local function forget(a)
  local b = tonumber(redis.call('HGET', H, a)) or 0
  redis.call('HDEL', H, a)
  redis.call('ZREM', Z, a)
  if b ~= 0 then redis.call('HINCRBY', H, '', -b) end
end
if op == 'open' then
  forget(ARGV[3])
  return redis.call('ZADD', Z, ARGV[4], ARGV[3])
end
if op == 'renew' then return redis.call('ZADD', Z, 'GT', ARGV[4], ARGV[3]) end
local added = 0
for i = 3, #ARGV - 1, 2 do
  if redis.call('ZSCORE', Z, ARGV[i]) then
    redis.call('HINCRBY', H, ARGV[i], ARGV[i + 1])
    added = added + tonumber(ARGV[i + 1])
  end
end
if added ~= 0 then redis.call('HINCRBY', H, '', added) end
for _, a in ipairs(redis.call('ZRANGEBYSCORE', Z, '-inf', '(' .. now, 'LIMIT', 0, 1000)) do
  forget(a)
end
return {redis.call('ZCARD', Z), tonumber(redis.call('HGET', H, '')) or 0}
)lua";

struct script
{
    std::string text, sha;
};

script make_script(std::string text)
{
    script s { std::move(text), {} };
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(s.text.data()), s.text.size(), digest);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : digest) {
        s.sha += digits[byte >> 4];
        s.sha += digits[byte & 15];
    }
    return s;
}

script mailbox_script(const char *body)
{
    return make_script(std::string(clock_lua) + mailbox_lua + body);
}

const script claim_script = mailbox_script(claim_body);
const script fetch_script = mailbox_script(fetch_body);
const script deliver_script
    = make_script(std::string(clock_lua) + mailbox_lua + delivery_keeping_files(deliver_body));
const script count_script = make_script(std::string(clock_lua) + count_body);
const script totals_script = make_script(std::string(clock_lua) + totals_body);
const script file_lookup_script = make_script(std::string(clock_lua) + file_lookup_body);
const script files_renewal_script = make_script(files_renewal_lua);
const script pointer_script = make_script(pointer_lua);

constexpr unsigned total_shards = 16;
// A process reads a mailbox itself, without a script, only where its clock would have to be this
// far from Redis's to be wrong.
constexpr long long clock_margin_ms = 1000;
constexpr std::chrono::seconds totals_period { 1 };
// Mailboxes whose mails a process keeps: some 4096 clients polling, in at most 64 MiB.
constexpr std::size_t cached_mailboxes = 4096, cached_bytes = 64 << 20;

using answer = redis_link::answer;

// A reply Redis gave as an error, or none: logged, and the call is answered as unavailable.
bool usable(const std::optional<redis_reply> &reply)
{
    if (reply && reply->type == redis_reply::error)
        log_event("store: Redis answered an error: " + reply->string);
    return reply && reply->type != redis_reply::error;
}

// A script's outcome: its text, or the first item of its array; empty when there is none.
std::string outcome(const std::optional<redis_reply> &reply)
{
    if (!usable(reply))
        return {};
    if (reply->type != redis_reply::array)
        return reply->string;
    return reply->items.empty() ? std::string() : reply->items[0].string;
}

const redis_reply &item(const redis_reply &reply, std::size_t i)
{
    static const redis_reply none;
    return i < reply.items.size() ? reply.items[i] : none;
}

std::vector<mail_ptr> parse_mails(const redis_reply &list, const std::string &address)
{
    std::vector<mail_ptr> mails;
    for (const redis_reply &i : list.items) {
        if (mail_ptr mail = served_record(i.string))
            mails.push_back(std::move(mail));
        else
            log_event("store: a mail of " + address + " skipped: not a mail record");
    }
    return mails;
}

std::string key(const std::string &address, const char *part)
{
    return "lapse:{" + address + "}:" + part;
}

std::string session_key(const std::string &session)
{
    return "lapse:{session:" + session + "}:boxes";
}

std::string client_key(const std::string &client)
{
    return "lapse:{client:" + client + "}:boxes";
}

std::string network_key(const std::string &network)
{
    return "lapse:{network:" + network + "}:boxes";
}

// A mailbox's client as its box keeps it: the address, then after a space its network; empty for
// one of our own networks. A box that an earlier version kept holds the address alone.
std::string client_field(const client_info &client)
{
    if (client.own)
        return {};
    return client.network.empty() ? client.address : client.address + " " + client.network;
}

// The counters of a client as its box keeps it, address first.
std::vector<std::string> client_counters(const std::string &field)
{
    std::vector<std::string> out;
    const std::size_t space = field.find(' ');
    if (!field.empty())
        out.push_back(client_key(field.substr(0, space)));
    if (space != std::string::npos)
        out.push_back(network_key(field.substr(space + 1)));
    return out;
}

unsigned shard_of(const std::string &address)
{
    return redis_key_slot(address) % total_shards;
}

std::vector<std::string> shard_keys(unsigned shard)
{
    const std::string tag = "lapse:{total:" + to_string(shard) + "}:";
    return { tag + "boxes", tag + "bytes" };
}

long long ms(std::chrono::milliseconds t)
{
    return t.count();
}

// A number Redis keeps as text; 0 for none.
long long figure(const redis_reply &text)
{
    return std::strtoll(text.string.c_str(), nullptr, 10);
}
} // namespace

struct redis_store::core : std::enable_shared_from_this<core>
{
    struct figures
    {
        long long boxes = 0, bytes = 0;
    };

    core(std::vector<boost::asio::io_context *> loops, store_limits l, redis_endpoint endpoint,
        shift s)
        : limits(l), later(std::move(s)), tick(*loops.front()),
          router(std::make_shared<redis_router>(std::move(loops), endpoint))
    {
    }

    const store_limits limits;
    const shift later;
    boost::asio::steady_timer tick; // on the first loop
    const std::shared_ptr<redis_router> router;
    bool stopped = false; // on the first loop
    std::mutex lock; // guards shards
    std::array<figures, total_shards> shards;
    std::array<std::map<std::string, long long>, total_shards> unsent_bytes; // by address
    mail_cache cache { cached_mailboxes, cached_bytes };

    long long now_ms() const
    {
        const auto epoch = std::chrono::system_clock::now().time_since_epoch();
        return ms(std::chrono::duration_cast<std::chrono::milliseconds>(epoch))
            + (later ? ms(later()) : 0);
    }

    // EVALSHA, or EVAL when Redis has forgotten the script (a restart); with `replicas`, answered
    // once that many replicas have its writes (the router's WAIT).
    void run(const script &which, const std::vector<std::string> &keys,
        std::vector<std::string> argv, answer done, std::size_t replicas = 0)
    {
        std::vector<std::string> args { "EVALSHA", which.sha, to_string(keys.size()) };
        args.insert(args.end(), keys.begin(), keys.end());
        args.push_back(to_string(later ? ms(later()) : 0));
        args.insert(
            args.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
        router->call(
            args,
            [router = router, args, text = which.text, replicas, done = std::move(done)](
                std::optional<redis_reply> reply) mutable {
                if (!reply || reply->type != redis_reply::error
                    || reply->string.rfind("NOSCRIPT", 0) != 0)
                    return done(std::move(reply));
                args[0] = "EVAL";
                args[1] = text;
                router->call(std::move(args), std::move(done), replicas);
            },
            replicas);
    }

    // A fetch renews a mailbox only once a quarter of the lapse has passed since the last renewal,
    // so that most fetches write nothing; a renewal keeps it the lapse and that quarter, so that
    // it lapses no sooner than the lapse after its last fetch, and at most a quarter later.
    long long renewal_ms() const { return ms(limits.lapse) / 4; }
    long long kept_ms() const { return ms(limits.lapse) + renewal_ms(); }

    // A claim and a delivery are confirmed (a granted address, SMTP's 250) only once
    // --store-replicas replicas have them; a fetch is not.
    // A delivery's script is given the mailbox's files too.
    void mailbox(const script &which, const std::string &address, std::vector<std::string> argv,
        answer done, std::size_t replicas = 0, bool files = false)
    {
        argv.insert(argv.begin(),
            { to_string(kept_ms()), to_string(renewal_ms()), to_string(ms(limits.lapsed_kept)) });
        std::vector<std::string> keys { key(address, "box"), key(address, "mails"),
            key(address, "last") };
        if (files)
            keys.push_back(files_key(address));
        run(which, keys, std::move(argv), std::move(done), replicas);
    }

    void count(
        const std::string &counter, const char *op, const std::string &address, long long number,
        answer done = [](std::optional<redis_reply>) {})
    {
        run(count_script, { counter }, { op, address, to_string(number), to_string(kept_ms()) },
            std::move(done));
    }

    void total(const char *op, const std::string &address, long long number)
    {
        run(totals_script, shard_keys(shard_of(address)), { op, address, to_string(number) },
            [](std::optional<redis_reply>) {});
    }

    // A stored mail's bytes: in this process's figure at once, in Redis's at the next reading.
    void grew(const std::string &address, long long bytes)
    {
        const std::lock_guard<std::mutex> hold(lock);
        const unsigned shard = shard_of(address);
        shards[shard].bytes += bytes;
        unsent_bytes[shard][address] += bytes;
    }

    figures estimate()
    {
        const std::lock_guard<std::mutex> hold(lock);
        figures sum;
        for (const figures &f : shards) {
            sum.boxes += f.boxes;
            sum.bytes += f.bytes;
        }
        return sum;
    }

    // A mailbox opened: in this process's figure at once, in Redis's through the claim's call.
    void opened(const std::string &address)
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++shards[shard_of(address)].boxes;
    }

    // Passes on the bytes added and reads every shard, then calls `then`; a shard that cannot be
    // read keeps what it had, and its bytes go with the next reading (twice, when only the answer
    // was lost: the shard forgets them when their mailbox lapses).
    void refresh(std::function<void()> then)
    {
        const auto left = std::make_shared<std::atomic<unsigned>>(total_shards);
        for (unsigned shard = 0; shard < total_shards; ++shard) {
            std::map<std::string, long long> added;
            {
                const std::lock_guard<std::mutex> hold(lock);
                added.swap(unsent_bytes[shard]);
            }
            std::vector<std::string> argv { "read" };
            for (const auto &[address, bytes] : added) {
                argv.push_back(address);
                argv.push_back(to_string(bytes));
            }
            run(totals_script, shard_keys(shard), std::move(argv),
                [self = shared_from_this(), shard, left, then, added = std::move(added)](
                    std::optional<redis_reply> r) {
                    {
                        const std::lock_guard<std::mutex> hold(self->lock);
                        if (usable(r) && r->type == redis_reply::array && r->items.size() == 2)
                            self->shards[shard] = { r->items[0].number, r->items[1].number };
                        else
                            for (const auto &[address, bytes] : added)
                                self->unsent_bytes[shard][address] += bytes;
                    }
                    if (--*left == 0 && then)
                        then();
                });
        }
    }

    // Calls then() at once when the figures allow it, or else once they have been read afresh,
    // so that only a fresh figure refuses.
    void when_known(std::function<bool(const figures &)> fits, std::function<void(bool)> then)
    {
        if (fits(estimate()))
            return then(true);
        refresh([self = shared_from_this(), fits, then] { then(fits(self->estimate())); });
    }

    void start_ticking()
    {
        tick.expires_after(totals_period);
        tick.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (e || self->stopped)
                return;
            self->refresh(nullptr);
            self->start_ticking();
        });
    }

    void stop(std::function<void()> done = {})
    {
        boost::asio::post(tick.get_executor(), [self = shared_from_this()] {
            self->stopped = true;
            self->tick.cancel();
        });
        router->close(std::move(done));
    }

    void renew_counts(const std::string &address, const std::string &session,
        const std::string &client, long long till)
    {
        count(session_key(session), "renew", address, till);
        for (const std::string &counter : client_counters(client))
            count(counter, "renew", address, till);
        total("renew", address, till);
        renew_files(address);
    }

    // A mailbox's files lapse with it, and their pointers no sooner.
    void renew_files(const std::string &address)
    {
        run(files_renewal_script, { key(address, "box"), files_key(address) }, {},
            [self = shared_from_this()](std::optional<redis_reply> r) {
                if (usable(r) && r->type == redis_reply::array)
                    for (const redis_reply &token : r->items)
                        self->point(token.string, {}, [](bool) {});
            });
    }

    // A pointer from a token to a mailbox that holds its file (none: renewed only).
    void point(const std::string &token, const std::string &address, std::function<void(bool)> done)
    {
        run(pointer_script, { pointer_key(token) }, { to_string(kept_ms()), address },
            [done = std::move(done)](std::optional<redis_reply> r) { done(usable(r)); });
    }

    void release(const std::vector<std::string> &counters, const std::string &address)
    {
        for (const std::string &counter : counters)
            if (!counter.empty()) // a place the client held already
                count(counter, "release", address, 0);
    }

    void claim(const std::string &address, const std::string &session, const std::string &client,
        const char *mode, std::function<void(mail_store::claim)> done);
    void reserve(const std::string &address, const std::string &session, const std::string &client,
        const char *mode, std::vector<std::string> reserved,
        std::function<void(mail_store::claim)> done);
    void decide(const std::string &address, const std::string &session, const std::string &client,
        const char *mode, std::vector<std::string> reserved,
        std::function<void(mail_store::claim)> done);
    void fetch(const std::string &session, const std::string &address, bool again,
        std::function<void(read, std::vector<mail_ptr>)> done);
    void fetch_by_script(const std::string &session, const std::string &address, bool again,
        std::function<void(read, std::vector<mail_ptr>)> done);
    void accepts(const std::string &address, std::function<void(recipient)> done);
    void read_mails(const std::string &address, long long version,
        std::function<void(read, std::vector<mail_ptr>)> done);
    void deliver(const std::string &address, const std::shared_ptr<const served_mail> &mail,
        const std::shared_ptr<const std::string> &record,
        std::function<void(const std::string &)> done);
    void pointed(const std::string &address, const std::shared_ptr<const served_mail> &mail,
        std::function<void(const std::string &)> done);
    void attachment(const std::string &token, std::vector<std::string> addresses,
        std::function<void(file, kept_attachment)> done);
};

// The session's place first, then the client address's and its network's, then the mailbox.
void redis_store::core::claim(const std::string &address, const std::string &session,
    const std::string &client, const char *mode, std::function<void(mail_store::claim)> done)
{
    count(session_key(session), "reserve", address, limits.session_mailboxes,
        [self = shared_from_this(), address, session, client, mode, done](
            std::optional<redis_reply> r) {
            const std::string held = outcome(r);
            if (held == "full")
                return done(claim::session_full);
            if (held == "held") // the session's own: claimed again
                return self->decide(address, session, client, mode, {}, done);
            if (held != "added")
                return done(claim::unavailable);
            self->reserve(address, session, client, mode, { session_key(session) }, done);
        });
}

// The client's counters in turn, after the `reserved` ones; a full one gives every place back.
void redis_store::core::reserve(const std::string &address, const std::string &session,
    const std::string &client, const char *mode, std::vector<std::string> reserved,
    std::function<void(mail_store::claim)> done)
{
    const std::vector<std::string> counters = client_counters(client);
    const std::size_t next = reserved.size() - 1; // the session's place comes first
    if (next >= counters.size())
        return decide(address, session, client, mode, std::move(reserved), std::move(done));
    const bool network = next == 1;
    const std::size_t limit = network ? limits.network_mailboxes : limits.address_mailboxes;
    count(counters[next], "reserve", address, static_cast<long long>(limit),
        [self = shared_from_this(), address, session, client, mode, reserved, network,
            counter = counters[next], done](std::optional<redis_reply> r) mutable {
            const std::string from = outcome(r);
            if (from == "added" || from == "held") {
                reserved.push_back(from == "added" ? counter : std::string());
                return self->reserve(address, session, client, mode, std::move(reserved), done);
            }
            self->release(reserved, address);
            if (from != "full")
                return done(claim::unavailable);
            done(network ? claim::network_full : claim::address_full);
        });
}

void redis_store::core::decide(const std::string &address, const std::string &session,
    const std::string &client, const char *mode, std::vector<std::string> reserved,
    std::function<void(mail_store::claim)> done)
{
    const auto room = [max = limits.max_mailboxes](
                          const figures &f) { return f.boxes < static_cast<long long>(max); };
    when_known(room,
        [self = shared_from_this(), address, session, client, mode, reserved, done](bool fits) {
            self->mailbox(
                claim_script, address, { session, client, fits ? "1" : "0", mode },
                [self, address, session, reserved, done](std::optional<redis_reply> r) {
                    static const std::pair<const char *, mail_store::claim> refusals[]
                        = { { "taken", claim::taken }, { "gone", claim::taken },
                              { "full", claim::full } };
                    const std::string said = outcome(r);
                    const long long till = said.empty() ? 0 : item(*r, 1).number;
                    if (said == "opened") {
                        self->opened(address);
                        self->total("open", address, till);
                        return done(claim::granted);
                    }
                    if (said == "granted") {
                        self->renew_counts(address, session, item(*r, 2).string, till);
                        return done(claim::granted);
                    }
                    self->release(reserved, address);
                    for (const auto &[text, refusal] : refusals)
                        if (said == text)
                            return done(refusal);
                    if (!said.empty())
                        log_event("store: a claim's reply does not parse: " + said);
                    done(claim::unavailable);
                },
                self->limits.replicas);
        });
}

// Most fetches find the mailbox live, theirs and not due for renewal: one plain read of its box
// answers them, and the script (which renews, or finds it lapsed) runs only otherwise.
void redis_store::core::fetch(const std::string &session, const std::string &address, bool again,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    router->call({ "HMGET", key(address, "box"), "owner", "renewed", "version" },
        [self = shared_from_this(), session, address, again, done](std::optional<redis_reply> r) {
            if (!usable(r) || r->type != redis_reply::array || r->items.size() != 3)
                return done(read::unavailable, {});
            const long long renewed = figure(r->items[1]);
            if (renewed == 0 || self->now_ms() + clock_margin_ms >= renewed + self->renewal_ms())
                return self->fetch_by_script(session, address, again, done);
            if (r->items[0].string != session)
                return done(read::not_yours, {});
            self->read_mails(address, figure(r->items[2]), done);
        });
}

void redis_store::core::fetch_by_script(const std::string &session, const std::string &address,
    bool again, std::function<void(read, std::vector<mail_ptr>)> done)
{
    mailbox(fetch_script, address, { session },
        [self = shared_from_this(), session, address, again, done](std::optional<redis_reply> r) {
            const std::string said = outcome(r);
            if (said == "mails") {
                if (const long long till = item(*r, 1).number)
                    self->renew_counts(address, session, item(*r, 2).string, till);
                return self->read_mails(address, item(*r, 3).number, done);
            }
            if (said == "not_yours")
                return done(read::not_yours, {});
            if (said == "unknown" || (said == "resting" && again))
                return done(read::unknown, {});
            if (said != "resting")
                return done(read::unavailable, {});
            // A client that slept past the lapse comes back to its address, empty.
            self->claim(
                address, session, {}, "back", [self, session, address, done](mail_store::claim c) {
                    if (c != claim::granted)
                        return done(
                            c == claim::unavailable ? read::unavailable : read::unknown, {});
                    log_event("mailbox " + address + " renewed for its last holder");
                    self->fetch(session, address, true, done);
                });
        });
}

// From the cache when this process has read this version; a list read after the fetch's script
// may be newer than its version, which later fetches will not see again.
void redis_store::core::read_mails(const std::string &address, long long version,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    if (auto kept = cache.find(address, version))
        return done(read::mails, std::move(*kept));
    const std::string list = key(address, "mails");
    router->call({ "LRANGE", list, "0", "-1" },
        [self = shared_from_this(), address, version, done](std::optional<redis_reply> r) {
            if (!usable(r) || r->type != redis_reply::array)
                return done(read::unavailable, {});
            std::vector<mail_ptr> mails = parse_mails(*r, address);
            self->cache.keep(address, version, mails);
            done(read::mails, std::move(mails));
        });
}

// Live, or lapsed but kept for its last session (resting), by the renewal time and the last
// holder's record, read without a script: a mistake at the very edge of the lapse is caught by the
// delivery's script, which answers "lapsed".
void redis_store::core::accepts(const std::string &address, std::function<void(recipient)> done)
{
    router->call({ "HGET", key(address, "box"), "renewed" },
        [self = shared_from_this(), address, done](std::optional<redis_reply> r) {
            if (!usable(r))
                return done(recipient::unavailable);
            const long long renewed = figure(*r);
            if (renewed != 0 && renewed + self->kept_ms() >= self->now_ms())
                return done(recipient::live);
            self->router->call(
                { "GET", key(address, "last") }, [self, done](std::optional<redis_reply> r) {
                    if (!usable(r))
                        return done(recipient::unavailable);
                    const long long till = figure(*r);
                    done(till != 0 && till + ms(self->limits.lapsed_kept) >= self->now_ms()
                            ? recipient::resting
                            : recipient::unknown);
                });
        });
}

void redis_store::core::deliver(const std::string &address,
    const std::shared_ptr<const served_mail> &mail,
    const std::shared_ptr<const std::string> &record, std::function<void(const std::string &)> done)
{
    const long long size = static_cast<long long>(mail->bytes);
    const auto room = [size, max = limits.store_bytes](const figures &f) {
        return f.bytes + size <= static_cast<long long>(max);
    };
    when_known(room, [self = shared_from_this(), address, mail, record, size, done](bool) {
        const store_limits &l = self->limits;
        std::vector<std::string> argv { to_string(size), to_string(l.max_mails),
            to_string(l.mailbox_bytes), to_string(l.store_bytes), to_string(self->estimate().bytes),
            *record };
        for (std::string &file : file_arguments(*mail))
            argv.push_back(std::move(file));
        self->mailbox(
            deliver_script, address, std::move(argv),
            [self, address, mail, done](std::optional<redis_reply> r) {
                const std::string said = outcome(r);
                if (said != "stored")
                    return done(said);
                self->grew(address, item(*r, 1).number);
                self->pointed(address, mail, done);
            },
            l.replicas, true);
    });
}

// A stored mail's files are found by their tokens before the mail is confirmed; a pointer that
// could not be written leaves its link dead, and the mail stored all the same.
void redis_store::core::pointed(const std::string &address,
    const std::shared_ptr<const served_mail> &mail, std::function<void(const std::string &)> done)
{
    if (mail->attachments.empty())
        return done("stored");
    const auto left = std::make_shared<std::atomic<std::size_t>>(mail->attachments.size());
    for (const kept_attachment &a : mail->attachments)
        point(a.token, address, [left, address, done](bool written) {
            if (!written)
                log_event("store: an attachment of a mail for " + address + " has no pointer");
            if (--*left == 0)
                done("stored");
        });
}

// Each mailbox the pointer leads to in turn, until one holds the file.
void redis_store::core::attachment(const std::string &token, std::vector<std::string> addresses,
    std::function<void(file, kept_attachment)> done)
{
    if (addresses.empty())
        return done(file::unknown, {});
    const std::string address = std::move(addresses.back());
    addresses.pop_back();
    run(file_lookup_script, { key(address, "box"), key(address, "mails"), files_key(address) },
        { to_string(kept_ms()), token },
        [self = shared_from_this(), token, addresses = std::move(addresses), done](
            std::optional<redis_reply> r) mutable {
            if (!usable(r))
                return done(file::unavailable, {});
            if (auto found = found_file(*r, token))
                return done(file::found, std::move(*found));
            self->attachment(token, std::move(addresses), std::move(done));
        });
}

redis_store::redis_store(std::vector<boost::asio::io_context *> loops, std::string domain,
    store_limits l, redis_endpoint endpoint, shift s)
    : mail_store(std::move(domain)),
      state(std::make_shared<core>(std::move(loops), l, std::move(endpoint), std::move(s)))
{
    state->router->start();
    state->refresh(nullptr);
    state->start_ticking();
}

redis_store::~redis_store()
{
    state->stop();
}

void redis_store::close(std::function<void()> done)
{
    state->stop(std::move(done));
}

void redis_store::readings(std::vector<metrics::gauge> &out)
{
    const auto seen = state->estimate();
    out.push_back({ "lapsemail_mailboxes", "Live mailboxes, as this process sees them", {},
        static_cast<double>(seen.boxes) });
    out.push_back({ "lapsemail_mail_bytes", "Bytes of mail kept, as this process sees them", {},
        static_cast<double>(seen.bytes) });
    for (const auto &[node, up] : state->router->nodes_up())
        out.push_back({ "lapsemail_redis_link_up", "1 while a link to the Redis node is up",
            { { "node", node } }, up ? 1.0 : 0.0 });
}

void redis_store::apply(const std::string &session, const std::string &name,
    const client_info &client, std::function<void(claim, const std::string &)> done)
{
    const std::string address = lower(name) + "@" + domain();
    state->claim(address, session, client_field(client), "claim",
        [address, done = std::move(done)](claim c) { done(c, address); });
}

void redis_store::fetch(const std::string &session, const std::string &address,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    state->fetch(session, lower(address), false, std::move(done));
}

void redis_store::accepts(const std::string &address, std::function<void(recipient)> done)
{
    state->accepts(lower(address), std::move(done));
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
    const auto record = std::make_shared<const std::string>(redis_record(*mail));
    const auto counted = [shared](const std::string &outcome) {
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
    };
    if (mail->attachments.empty()) {
        for (const std::string &to : recipients)
            state->deliver(lower(to), mail, record, counted);
        return;
    }
    // A call holds its own copies of the files while it is sent: one recipient at a time, so
    // that a mail to many does not hold them many times over.
    const auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [state = state, recipients, mail, record, counted, weak = std::weak_ptr(next)](
                std::size_t i) {
        state->deliver(lower(recipients[i]), mail, record,
            [counted, i, last = i + 1 == recipients.size(), more = weak.lock()](
                const std::string &outcome) {
                if (!last)
                    (*more)(i + 1);
                counted(outcome);
            });
    };
    (*next)(0);
}

void redis_store::attachment(
    const std::string &token, std::function<void(file, kept_attachment)> done)
{
    state->router->call({ "SMEMBERS", pointer_key(token) },
        [self = state, token, done = std::move(done)](std::optional<redis_reply> r) mutable {
            if (!usable(r) || r->type != redis_reply::array)
                return done(file::unavailable, {});
            std::vector<std::string> addresses;
            for (const redis_reply &address : r->items)
                addresses.push_back(address.string);
            self->attachment(token, std::move(addresses), std::move(done));
        });
}
