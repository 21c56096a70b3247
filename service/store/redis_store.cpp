// The store's operations, as Lua scripts (redis_scripts.h) each touching the keys of one hash tag
// only, so that each is atomic in Redis and Redis Cluster may keep any tag on any of its masters;
// the keys as redis_keys.h lays them out, the mails as the entries of redis_record.h, the totals
// as redis_totals.h keeps them.
#include "store/redis_store.h"

#include "base/ascii.h"
#include "base/log.h"
#include "store/mail_cache.h"
#include "store/redis_files.h"
#include "store/redis_keys.h"
#include "store/redis_record.h"
#include "store/redis_router.h"
#include "store/redis_scripts.h"
#include "store/redis_totals.h"
#include "store/stand_in_counts.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

using nlohmann::json;
using std::to_string;

namespace {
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
        log_error("store: Redis answered an error: " + reply->string);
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
            log_warning("store: a mail of " + address + " skipped: not a mail record");
    }
    return mails;
}

// The counters of a client, address first; none for one of our own networks.
std::vector<std::string> client_counters(const counted_client &client)
{
    std::vector<std::string> out;
    if (client.address.empty())
        return out;
    out.push_back(client_key(client.address));
    if (!client.network.empty())
        out.push_back(network_key(client.network));
    return out;
}

long long ms(std::chrono::milliseconds t)
{
    return t.count();
}

// No answer, or the Cluster's word that the node holding the key cannot serve it now.
bool master_away(const std::optional<redis_reply> &reply)
{
    if (!reply)
        return true;
    switch (reply->fault) {
    case redis_fault::cluster_down:
    case redis_fault::try_again:
    case redis_fault::master_down:
    case redis_fault::loading:
        return true;
    default:
        return false;
    }
}

// A number Redis keeps as text; 0 for none.
long long figure(const redis_reply &text)
{
    return std::strtoll(text.string.c_str(), nullptr, 10);
}
} // namespace

struct redis_store::core : std::enable_shared_from_this<core>
{
    core(std::vector<boost::asio::io_context *> loops, store_limits l, redis_endpoint endpoint,
        shift s)
        : limits(l), later(std::move(s)), tick(*loops.front()),
          router(std::make_shared<redis_router>(std::move(loops), endpoint)),
          totals(std::make_shared<redis_totals>(
              router, [later = later] { return later ? ms(later()) : 0; }))
    {
        router->greet_with(redis_calls::scripts_loaded());
    }

    const store_limits limits;
    const shift later;
    boost::asio::steady_timer tick; // on the first loop
    const std::shared_ptr<redis_router> router;
    const std::shared_ptr<redis_totals> totals;
    bool stopped = false; // on the first loop
    mail_cache cache { cached_mailboxes, cached_bytes };
    stand_in_counts stand_ins;

    long long now_ms() const
    {
        const auto epoch = std::chrono::system_clock::now().time_since_epoch();
        return ms(std::chrono::duration_cast<std::chrono::milliseconds>(epoch)) + shift_ms();
    }
    long long shift_ms() const { return later ? ms(later()) : 0; }

    // A claim and a delivery are confirmed (a granted address, SMTP's 250) only once
    // --store-replicas replicas have them; a fetch is not.
    void run(
        script_call call, answer done = [](std::optional<redis_reply>) {}, std::size_t replicas = 0)
    {
        run_script(*router, std::move(call), shift_ms(), std::move(done), replicas);
    }

    // A fetch renews a mailbox only once a quarter of the lapse has passed since the last renewal,
    // so that most fetches write nothing; a renewal keeps it the lapse and that quarter, so that
    // it lapses no sooner than the lapse after its last fetch, and at most a quarter later.
    long long renewal_ms() const { return ms(limits.lapse) / 4; }
    long long kept_ms() const { return ms(limits.lapse) + renewal_ms(); }
    mailbox_times times() const { return { kept_ms(), renewal_ms(), ms(limits.lapsed_kept) }; }

    void start_ticking()
    {
        tick.expires_after(totals_period);
        tick.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (e || self->stopped)
                return;
            self->totals->refresh(nullptr);
            self->stand_ins.forget_lapsed(self->now_ms());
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
        const counted_client &client, long long till)
    {
        run(redis_calls::count_renew(session_key(session), address, till, kept_ms()));
        for (const std::string &counter : client_counters(client))
            run(redis_calls::count_renew(counter, address, till, kept_ms()));
        totals->renewed(address, till);
        // A no-op for a mailbox that never had files.
        router->call({ "PEXPIRE", handle_key(mailbox_handle(address)), to_string(kept_ms()) },
            [](std::optional<redis_reply> r) { usable(r); });
    }

    // A place in a count: its counter, what reserving it said, and whether this process keeps it.
    struct place
    {
        std::string counter, said;
        bool stand_in = false;
    };
    struct claim_tally
    {
        explicit claim_tally(std::size_t counters) : places(counters), left(counters) { }
        std::vector<place> places;
        std::atomic<std::size_t> left;
    };

    void release(const std::vector<place> &places, const std::string &address)
    {
        for (const place &p : places)
            if (p.stand_in)
                stand_ins.release(p.counter, address);
            else
                run(redis_calls::count_release(p.counter, address));
    }

    void claim(const std::string &address, const std::string &session, const counted_client &client,
        bool back, std::function<void(mail_store::claim_result)> done);
    place place_in(const std::string &counter, const std::string &address, std::size_t limit,
        const std::optional<redis_reply> &r);
    void counted(const std::string &address, const std::string &session,
        const counted_client &client, bool back, const std::vector<place> &places,
        std::function<void(mail_store::claim_result)> done);
    void decide(const std::string &address, const std::string &session,
        const counted_client &client, bool back, std::vector<place> reserved,
        std::function<void(mail_store::claim_result)> done);
    void fetch(const std::string &session, const std::string &address, bool again,
        std::function<void(read, std::vector<mail_ptr>)> done);
    void fetch_by_script(const std::string &session, const std::string &address, bool again,
        std::function<void(read, std::vector<mail_ptr>)> done);
    void accepts(const std::string &address, std::function<void(recipient)> done);
    void read_mails(const std::string &address, long long version,
        std::function<void(read, std::vector<mail_ptr>)> done);
    void deliver(const std::string &address, const std::shared_ptr<const stored_mail> &mail,
        const std::shared_ptr<const std::string> &record,
        std::function<void(const std::string &)> done);
    void push_and_decide(const std::string &address, const std::string &entry, script_call decides,
        bool by_text, answer done);
    void handled(
        const std::string &address, long long kept, std::function<void(const std::string &)> done);
    void attachment(const std::string &token, std::vector<std::string> addresses,
        std::function<void(file, kept_attachment)> done);
    void pointed(const std::string &token, std::function<void(file, kept_attachment)> done);
};

// The session's, the client address's and its network's counts asked at once (each under a tag of
// its own, on any master), then the mailbox: two round trips. A count whose master cannot be
// asked is kept by this process meanwhile (stand_in_counts.h).
void redis_store::core::claim(const std::string &address, const std::string &session,
    const counted_client &client, bool back, std::function<void(mail_store::claim_result)> done)
{
    std::vector<std::string> counters = client_counters(client);
    counters.insert(counters.begin(), session_key(session));
    const std::size_t limit_of[]
        = { limits.session_mailboxes, limits.address_mailboxes, limits.network_mailboxes };
    const auto tally = std::make_shared<claim_tally>(counters.size());
    for (std::size_t i = 0; i < counters.size(); ++i)
        run(redis_calls::count_reserve(counters[i], address, limit_of[i], kept_ms()),
            [self = shared_from_this(), tally, i, counter = counters[i], limit = limit_of[i],
                address, session, client, back, done](std::optional<redis_reply> r) {
                tally->places[i] = self->place_in(counter, address, limit, r);
                if (--tally->left == 0)
                    self->counted(address, session, client, back, tally->places, done);
            });
}

// A counter's answer, or the stand-in's when its master could not be asked at all.
redis_store::core::place redis_store::core::place_in(const std::string &counter,
    const std::string &address, std::size_t limit, const std::optional<redis_reply> &r)
{
    if (!master_away(r))
        return { counter, outcome(r), false };
    const long long now = now_ms();
    return { counter, stand_ins.reserve(counter, address, limit, now, now + kept_ms()), true };
}

// The session's own mailbox claimed again is counted where it was; otherwise the first full count
// refuses, in the order session, address, network, and any other answer leaves it undecided.
void redis_store::core::counted(const std::string &address, const std::string &session,
    const counted_client &client, bool back, const std::vector<place> &places,
    std::function<void(mail_store::claim_result)> done)
{
    static const claim_result refusals[]
        = { claim_result::session_full, claim_result::address_full, claim_result::network_full };
    std::vector<place> added;
    for (const place &p : places)
        if (p.said == "added")
            added.push_back(p);
    if (places[0].said == "held") {
        release(added, address);
        return decide(address, session, client, back, {}, done);
    }
    for (std::size_t i = 0; i < places.size(); ++i)
        if (places[i].said == "full") {
            release(added, address);
            return done(refusals[i]);
        }
    if (std::any_of(places.begin(), places.end(),
            [](const place &p) { return p.said != "added" && p.said != "held"; })) {
        release(added, address);
        return done(claim_result::unavailable);
    }
    decide(address, session, client, back, std::move(added), std::move(done));
}

void redis_store::core::decide(const std::string &address, const std::string &session,
    const counted_client &client, bool back, std::vector<place> reserved,
    std::function<void(mail_store::claim_result)> done)
{
    const auto room = [max = limits.max_mailboxes](const redis_totals::figures &f) {
        return f.boxes < static_cast<long long>(max);
    };
    totals->when_known(room,
        [self = shared_from_this(), address, session, client, back, reserved, done](bool fits) {
            self->run(
                redis_calls::claim(address, self->times(), session, client, fits, back),
                [self, address, session, reserved, done](std::optional<redis_reply> r) {
                    static const std::pair<const char *, mail_store::claim_result> refusals[]
                        = { { "taken", claim_result::taken }, { "gone", claim_result::taken },
                              { "full", claim_result::full } };
                    const std::string said = outcome(r);
                    const long long till = said.empty() ? 0 : item(*r, 1).number;
                    if (said == "opened") {
                        self->totals->opened(address, till);
                        return done(claim_result::granted);
                    }
                    if (said == "granted") {
                        self->renew_counts(
                            address, session, client_of_field(item(*r, 2).string), till);
                        return done(claim_result::granted);
                    }
                    self->release(reserved, address);
                    for (const auto &[text, refusal] : refusals)
                        if (said == text)
                            return done(refusal);
                    if (!said.empty())
                        log_error("store: a claim's reply does not parse: " + said);
                    done(claim_result::unavailable);
                },
                self->limits.replicas);
        });
}

// Most fetches find the mailbox live, theirs and not due for renewal: one plain read of its box
// answers them, and the script (which renews, or finds it lapsed) runs only otherwise.
void redis_store::core::fetch(const std::string &session, const std::string &address, bool again,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    router->call({ "HMGET", mailbox_key(address, "box"), "owner", "renewed", "version" },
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
    run(redis_calls::fetch(address, times(), session),
        [self = shared_from_this(), session, address, again, done](std::optional<redis_reply> r) {
            const std::string said = outcome(r);
            if (said == "mails") {
                if (const long long till = item(*r, 1).number)
                    self->renew_counts(address, session, client_of_field(item(*r, 2).string), till);
                return self->read_mails(address, item(*r, 3).number, done);
            }
            if (said == "not_yours")
                return done(read::not_yours, {});
            if (said == "unknown" || (said == "resting" && again))
                return done(read::unknown, {});
            if (said != "resting")
                return done(read::unavailable, {});
            // A client that slept past the lapse comes back to its address, empty.
            self->claim(address, session, {}, true,
                [self, session, address, done](mail_store::claim_result c) {
                    if (c != claim_result::granted)
                        return done(
                            c == claim_result::unavailable ? read::unavailable : read::unknown, {});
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
    const std::string list = mailbox_key(address, "mails");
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
    router->call({ "HGET", mailbox_key(address, "box"), "renewed" },
        [self = shared_from_this(), address, done](std::optional<redis_reply> r) {
            if (!usable(r))
                return done(recipient::unavailable);
            const long long renewed = figure(*r);
            if (renewed != 0 && renewed + self->kept_ms() >= self->now_ms())
                return done(recipient::live);
            self->router->call({ "GET", mailbox_key(address, "last") },
                [self, done](std::optional<redis_reply> r) {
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
    const std::shared_ptr<const stored_mail> &mail,
    const std::shared_ptr<const std::string> &record, std::function<void(const std::string &)> done)
{
    const long long size = static_cast<long long>(redis_bytes(*mail));
    const auto room = [size, max = limits.store_bytes](const redis_totals::figures &f) {
        return f.bytes + size <= static_cast<long long>(max);
    };
    totals->when_known(room, [self = shared_from_this(), address, mail, record, size, done](bool) {
        const store_limits &l = self->limits;
        const bool files = !mail->attachments.empty();
        mailbox_copy copy = files ? copy_for(address, *mail, *record) : mailbox_copy {};
        const std::string &entry = files ? copy.entry : *record; // no copy of a plain mail's
        script_call decides = redis_calls::deliver(address, self->kept_ms(),
            static_cast<std::size_t>(size), l.max_mails, l.mailbox_bytes, l.store_bytes,
            self->totals->estimate().bytes, mail->identity, std::move(copy.files));
        self->push_and_decide(address, entry, std::move(decides), false,
            [self, address, files, done](std::optional<redis_reply> r) {
                const std::string said = outcome(r);
                if (said != "stored")
                    return done(said);
                self->totals->grew(address, item(*r, 1).number);
                if (!files)
                    return done(said);
                self->handled(address, item(*r, 2).number, done);
            });
    });
}

// The delivery's transaction, answered with its script's reply. A script that Redis had lost (a
// SCRIPT FLUSH under a live link) left the pushed entry without a decision: it is taken off again
// (the last entry of these bytes), and the transaction sent once more with the script's text.
void redis_store::core::push_and_decide(const std::string &address, const std::string &entry,
    script_call decides, bool by_text, answer done)
{
    auto commands = redis_calls::deliver_pushed(address, entry, decides, shift_ms(), by_text);
    router->transact(
        std::move(commands),
        [self = shared_from_this(), address, entry, decides = std::move(decides), by_text,
            done = std::move(done)](std::optional<redis_reply> r) mutable {
            if (!r || r->type != redis_reply::array)
                return done(std::move(r)); // refused whole: nothing ran
            redis_reply decided = item(*r, 1);
            if (decided.fault != redis_fault::no_script || by_text)
                return done(std::move(decided));
            self->router->call(
                { "LREM", mailbox_key(address, "mails"), "-1", entry },
                [self, address, entry, decides = std::move(decides), done = std::move(done)](
                    std::optional<redis_reply> removed) mutable {
                    if (!usable(removed))
                        return done(std::move(removed));
                    self->push_and_decide(
                        address, entry, std::move(decides), true, std::move(done));
                },
                self->limits.replicas);
        },
        limits.replicas);
}

// A stored mail's files are found by their tokens before the mail is confirmed; a handle that
// could not be written leaves its links dead, and the mail stored all the same.
void redis_store::core::handled(
    const std::string &address, long long kept, std::function<void(const std::string &)> done)
{
    router->call({ "SET", handle_key(mailbox_handle(address)), address, "PX",
                     to_string(std::max(kept, 1LL)) },
        [address, done](std::optional<redis_reply> r) {
            if (!usable(r))
                log_warning("store: the files of a mail for " + address + " have no handle");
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
    run(redis_calls::file_lookup(address, kept_ms(), token),
        [self = shared_from_this(), token, addresses = std::move(addresses), done](
            std::optional<redis_reply> r) mutable {
            if (!usable(r))
                return done(file::unavailable, {});
            if (auto found = found_file(*r, token))
                return done(file::found, std::move(*found));
            self->attachment(token, std::move(addresses), std::move(done));
        });
}

// A token whose handle names no mailbox: one of the release before, found through its pointer, or
// none, in as many round trips as a token that names a mailbox.
void redis_store::core::pointed(
    const std::string &token, std::function<void(file, kept_attachment)> done)
{
    router->call({ "SMEMBERS", pointer_key(token) },
        [self = shared_from_this(), token, done = std::move(done)](
            std::optional<redis_reply> r) mutable {
            if (!usable(r) || r->type != redis_reply::array)
                return done(file::unavailable, {});
            std::vector<std::string> addresses;
            for (const redis_reply &address : r->items)
                addresses.push_back(address.string);
            self->attachment(token, std::move(addresses), std::move(done));
        });
}

redis_store::redis_store(std::vector<boost::asio::io_context *> loops, std::string domain,
    store_limits l, redis_endpoint endpoint, shift s)
    : mail_store(std::move(domain)),
      state(std::make_shared<core>(std::move(loops), l, std::move(endpoint), std::move(s)))
{
    state->router->start();
    state->totals->refresh(nullptr);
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
    const auto seen = state->totals->estimate();
    out.push_back({ "lapsemail_mailboxes", "Live mailboxes, as this process sees them", {},
        static_cast<double>(seen.boxes) });
    out.push_back({ "lapsemail_mail_bytes", "Bytes of mail kept, as this process sees them", {},
        static_cast<double>(seen.bytes) });
    const redis_router::node_states nodes = state->router->nodes_up();
    for (const auto &[node, up] : nodes.masters)
        out.push_back({ "lapsemail_redis_link_up",
            "1 while a link to the Redis node (a master, or the single Redis) is up",
            { { "node", node } }, up ? 1.0 : 0.0 });
    out.push_back(
        { "lapsemail_redis_replicas", "Cluster replicas in the slot map, to which no mail is sent",
            {}, static_cast<double>(nodes.replicas) });
}

void redis_store::claim(const std::string &session, const std::string &name,
    const client_info &client, std::function<void(claim_result, const std::string &)> done)
{
    const std::string address = ascii_lower(name) + "@" + domain();
    state->claim(address, session, client.counted(), false,
        [address, done = std::move(done)](claim_result c) { done(c, address); });
}

void redis_store::fetch(const std::string &session, const std::string &address,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    state->fetch(session, ascii_lower(address), false, std::move(done));
}

void redis_store::accepts(const std::string &address, std::function<void(recipient)> done)
{
    state->accepts(ascii_lower(address), std::move(done));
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
            state->deliver(ascii_lower(to), mail, record, counted);
        return;
    }
    // A call holds its own copies of the files while it is sent: one recipient at a time, so
    // that a mail to many does not hold them many times over.
    const auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [state = state, recipients, mail, record, counted, weak = std::weak_ptr(next)](
                std::size_t i) {
        state->deliver(ascii_lower(recipients[i]), mail, record,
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
    state->router->call({ "GET", handle_key(handle_of(token)) },
        [self = state, token, done = std::move(done)](std::optional<redis_reply> r) mutable {
            if (!usable(r))
                return done(file::unavailable, {});
            if (r->type != redis_reply::text)
                return self->pointed(token, std::move(done));
            self->attachment(token, { r->string }, std::move(done));
        });
}
