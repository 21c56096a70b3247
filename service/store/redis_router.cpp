// Routing by hash slot, following MOVED and ASK, waiting out TRYAGAIN and CLUSTERDOWN, and reading
// the slot map again (CLUSTER SLOTS) whenever a node redirects a call or is lost.
#include "store/redis_router.h"

#include "base/log.h"
#include "base/metrics.h"
#include "store/redis_slots.h"

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace {
// A slot map read again at most this often while nodes keep failing (a failover under way).
constexpr std::chrono::milliseconds refresh_pause { 100 };
// A call that a node cannot take now (a slot half-migrated, a Cluster electing a master) is
// sent again after this long, within its deadline.
constexpr std::chrono::milliseconds retry_pause { 150 };

// The key a call is routed by: a script's first key, or a command's first argument.
const std::string &first_key(const std::vector<std::string> &args)
{
    static const std::string none;
    const bool script = !args.empty() && (args[0] == "EVALSHA" || args[0] == "EVAL");
    const std::size_t at = script ? 3 : 1;
    return at < args.size() ? args[at] : none;
}

// What a node's error asks of the caller.
struct redirection
{
    enum { none, moved, ask, retry } kind = none;
    std::string host, port; // moved, ask: empty host when the node does not know its address
};

redirection redirected(const redis_reply &r)
{
    if (r.fault == redis_fault::try_again || r.fault == redis_fault::cluster_down)
        return { redirection::retry, {}, {} };
    const auto target = redirect_target(r);
    if (!target)
        return {};
    const bool moved = r.fault == redis_fault::moved;
    metrics::add(moved ? metrics::redis_redirections_moved : metrics::redis_redirections_ask);
    return { moved ? redirection::moved : redirection::ask, target->first, target->second };
}

// The longest a write waits for its replicas: half the call's deadline.
constexpr std::chrono::milliseconds max_wait { 1000 };
// How often a master with too few replicas in sync is asked again: writes are refused at once
// meanwhile, and served again this soon after a replica has caught up.
constexpr std::chrono::milliseconds probe_pause { 100 };
// A replica whose last acknowledgement is older than this (INFO's lag, in seconds) is taken as
// gone, as Redis's own min-replicas-max-lag takes it by default: replicas acknowledge every
// second, and one slow to under load still confirms writes within WAIT's time, which refusing
// it at once would fail on a sound master. A replica that has gone away is off the list at once.
constexpr long long max_lag_s = 10;

// Replicas in sync from INFO replication: "slave0:ip=…,port=…,state=online,offset=…,lag=0".
std::optional<std::size_t> replicas_in_sync(const std::string &info)
{
    if (info.find("role:master") == std::string::npos)
        return std::nullopt; // a replica now: its writes are redirected, not waited for
    std::size_t count = 0;
    for (std::size_t at = info.find("\nslave"); at != std::string::npos;
         at = info.find("\nslave", at + 1)) {
        const std::string line = info.substr(at + 1, info.find('\n', at + 1) - at - 1);
        const std::size_t lag = line.find(",lag=");
        if (line.find("state=online") != std::string::npos && lag != std::string::npos
            && std::atoll(line.c_str() + lag + 5) <= max_lag_s)
            ++count;
    }
    return count;
}

// A write's reply once WAIT has answered: an error unless enough replicas have it, so that nobody
// is told that what one lost master would take with it is kept.
std::optional<redis_reply> confirmed(
    redis_reply written, const std::optional<redis_reply> &acked, std::size_t wanted)
{
    const long long got = acked && acked->type == redis_reply::integer ? acked->number : -1;
    if (got >= static_cast<long long>(wanted))
        return written;
    metrics::add(metrics::redis_wait_shortfalls);
    return redis_reply::failure(redis_fault::other, // written, but not known to be kept
        "WAIT: " + (got < 0 ? std::string("no answer") : std::to_string(got)) + " of "
            + std::to_string(wanted) + " replicas confirmed a write in time");
}

std::string name(const redis_endpoint &e)
{
    return e.host + ":" + e.port;
}
} // namespace

redis_router::redis_router(std::vector<boost::asio::io_context *> l, const redis_endpoint &seeds)
    : loops(std::move(l)), seed(seeds), pause(*loops.front()), slots(redis_slots, 0)
{
    const std::lock_guard<std::mutex> hold(lock);
    node_at(seed.host, seed.port);
    for (const auto &[host, port] : seed.other_seeds)
        node_at(host, port);
}

void redis_router::start()
{
    refresh();
}

void redis_router::call(std::vector<std::string> args, answer done, std::size_t replicas)
{
    const unsigned slot = redis_key_slot(first_key(args));
    submit({ std::move(args), {}, slot, {}, replicas, here() }, std::move(done));
}

void redis_router::transact(
    std::vector<std::vector<std::string>> commands, answer done, std::size_t replicas)
{
    const unsigned slot = redis_key_slot(commands.empty() ? "" : first_key(commands.front()));
    submit({ {}, std::move(commands), slot, {}, replicas, here() }, std::move(done));
}

void redis_router::greet_with(std::vector<std::vector<std::string>> commands)
{
    const std::lock_guard<std::mutex> hold(lock);
    greeting = std::move(commands);
}

void redis_router::issue(redis_link &l, const request &r, bool asking, answer handler)
{
    if (r.transaction.empty())
        l.call(r.args, std::move(handler), r.until, asking);
    else
        l.transact(r.transaction, std::move(handler), r.until, asking);
}

void redis_router::submit(request made, answer done)
{
    if (made.replicas > 0) {
        const std::lock_guard<std::mutex> hold(lock);
        replicas_wanted = std::max(replicas_wanted, made.replicas);
    }
    made.until = clock::now() + redis_link::deadline;
    const std::size_t loop = made.loop, slot = made.slot;
    auto r = std::make_shared<request>(std::move(made));
    // The links answer on their own loops; the caller is answered on its own.
    answer on_callers_loop = [to = loops[loop], done = std::move(done)](
                                 std::optional<redis_reply> reply) mutable {
        boost::asio::dispatch(*to, [done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        });
    };
    send(std::move(r), owner(slot), false, std::move(on_callers_loop));
}

void redis_router::close(std::function<void()> done)
{
    std::vector<std::shared_ptr<redis_link>> all;
    {
        const std::lock_guard<std::mutex> hold(lock);
        closed = true;
        pause.cancel();
        for (const node &n : nodes)
            for (const auto &l : links_of(n))
                all.push_back(l);
    }
    if (all.empty()) {
        if (done)
            done();
        return;
    }
    const auto left = std::make_shared<std::atomic<std::size_t>>(all.size());
    for (const auto &l : all)
        l->close([left, done] {
            if (--*left == 0 && done)
                done();
        });
}

redis_router::node_states redis_router::nodes_up()
{
    const std::lock_guard<std::mutex> hold(lock);
    std::vector<bool> serves(nodes.size());
    for (const std::uint16_t n : slots)
        serves[n] = true;
    node_states out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        out.replicas += nodes[i].is == role::replica;
        if (!serves[i])
            continue;
        bool up = false;
        for (const auto &l : nodes[i].links)
            up = up || (l && l->is_up());
        out.masters.emplace_back(nodes[i].endpoint.host + ":" + nodes[i].endpoint.port, up);
    }
    return out;
}

std::size_t redis_router::here() const
{
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (loops[i]->get_executor().running_in_this_thread())
            return i;
    return 0;
}

// With the lock held.
std::size_t redis_router::node_at(const std::string &host, const std::string &port)
{
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].endpoint.host == host && nodes[i].endpoint.port == port) {
            if (nodes[i].is == role::left)
                nodes[i].is = role::unknown; // named again: back in the Cluster
            return i;
        }
    redis_endpoint e = seed; // TLS, password, CA and database are the same on every node
    e.host = host;
    e.port = port;
    e.other_seeds.clear();
    nodes.emplace_back().endpoint = std::move(e);
    return nodes.size() - 1;
}

std::vector<std::shared_ptr<redis_link>> redis_router::links_of(const node &n) const
{
    std::vector<std::shared_ptr<redis_link>> out;
    for (const auto &l : n.links)
        if (l)
            out.push_back(l);
    if (n.waited)
        out.push_back(n.waited);
    return out;
}

std::shared_ptr<redis_link> redis_router::link(std::size_t to, std::size_t loop, bool waited)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (closed)
        return nullptr; // a link opened now would keep its loop running
    node &n = nodes[to];
    const std::size_t shared = loop % std::min(shared_links, loops.size());
    if (n.links.size() <= shared)
        n.links.resize(shared + 1);
    std::shared_ptr<redis_link> &l = waited ? n.waited : n.links[shared];
    if (!l) {
        // Each node's links on loops of their own where there are enough, so that no loop reads
        // the replies of every node: the loops' calls that go on a link of their own loop are
        // the same share, but the reading is spread.
        const std::size_t k = std::min(shared_links, loops.size());
        boost::asio::io_context &runs_on = *loops[(waited ? to : shared + to * k) % loops.size()];
        l = std::make_shared<redis_link>(runs_on, nodes[to].endpoint);
        l->greet_with(greeting);
        l->when_lost([weak = weak_from_this(), to, found_by = l.get()] {
            if (const auto self = weak.lock())
                self->node_lost(to, found_by);
        });
    }
    return l;
}

void redis_router::node_lost(std::size_t to, const redis_link *found_by)
{
    std::vector<std::shared_ptr<redis_link>> others;
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (const auto &l : links_of(nodes[to]))
            if (l.get() != found_by)
                others.push_back(l);
    }
    for (const auto &l : others)
        l->drop("another link to this node was lost");
    refresh();
}

std::size_t redis_router::owner(unsigned slot)
{
    const std::lock_guard<std::mutex> hold(lock);
    return slots[slot];
}

void redis_router::send(request_ptr r, std::size_t to, bool asking, answer done)
{
    const std::shared_ptr<redis_link> l = link(to, r->loop, r->replicas > 0);
    if (!l)
        return done(std::nullopt);
    // ASK moves this one call to the node importing the slot; the map stays as it is.
    if (r->replicas > 0)
        return send_waited(std::move(r), to, asking, l, std::move(done));
    issue(*l, *r, asking,
        [self = shared_from_this(), r, to, done = std::move(done)](
            std::optional<redis_reply> reply) mutable {
            self->answered(std::move(r), to, std::move(reply), std::move(done));
        });
}

// The write first, then its place among the writes that the next WAIT on its link answers for. A
// write answered with an error (a redirection, NOSCRIPT) wrote nothing and is answered at once.
void redis_router::send_waited(
    request_ptr r, std::size_t to, bool asking, std::shared_ptr<redis_link> l, answer done)
{
    struct write
    {
        request_ptr r;
        answer done;
        redis_reply reply;
        bool settled = false; // answered without waiting
    };
    std::optional<redis_reply> refused;
    {
        const std::lock_guard<std::mutex> hold(lock);
        refused = short_of_replicas(to, r->replicas);
    }
    if (refused) // nothing written: a retry cannot store it twice
        return done(std::move(refused));
    const auto job = std::make_shared<write>(write { r, std::move(done), {} });
    issue(*l, *r, asking, [self = shared_from_this(), to, job](std::optional<redis_reply> reply) {
        if (reply && reply->type != redis_reply::error)
            return void(job->reply = std::move(*reply));
        job->settled = true;
        self->answered(std::move(job->r), to, std::move(reply), std::move(job->done));
    });
    bool idle;
    {
        const std::lock_guard<std::mutex> hold(lock);
        waits &w = nodes[to].waiting;
        w.until = w.next.empty() ? r->until : std::min(w.until, r->until);
        w.replicas = std::max(w.replicas, r->replicas);
        w.next.push_back(
            [self = shared_from_this(), to, job](const std::optional<redis_reply> &acked) {
                if (job->settled)
                    return;
                const std::size_t wanted = job->r->replicas;
                self->answered(std::move(job->r), to,
                    confirmed(std::move(job->reply), acked, wanted), std::move(job->done));
            });
        idle = !w.waiting;
        w.waiting = true;
    }
    if (idle)
        wait_for_next(to, std::move(l));
}

// WAIT for the writes gathered so far, with half the soonest one's time left (0 would wait for
// ever), then for the ones gathered meanwhile.
void redis_router::wait_for_next(std::size_t to, std::shared_ptr<redis_link> l)
{
    std::vector<std::function<void(const std::optional<redis_reply> &)>> these;
    clock::time_point until;
    std::size_t replicas;
    {
        const std::lock_guard<std::mutex> hold(lock);
        waits &w = nodes[to].waiting;
        if (w.next.empty()) {
            w.waiting = false;
            return;
        }
        these.swap(w.next);
        until = w.until;
        replicas = std::exchange(w.replicas, 0);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
    const long long wait_ms = std::clamp<long long>(left.count() / 2, 1, max_wait.count());
    l->call(
        { "WAIT", std::to_string(replicas), std::to_string(wait_ms) },
        [self = shared_from_this(), to, l, these = std::move(these), replicas](
            std::optional<redis_reply> acked) mutable {
            if (acked && acked->type == redis_reply::integer
                && acked->number < static_cast<long long>(replicas))
                self->came_up_short(to, static_cast<std::size_t>(acked->number));
            for (auto &answer_one : these)
                answer_one(acked);
            self->wait_for_next(to, std::move(l));
        },
        until);
}

std::optional<redis_reply> redis_router::short_of_replicas(std::size_t to, std::size_t wanted)
{
    const std::size_t known = nodes[to].in_sync;
    if (known == unknown_replicas || known >= wanted)
        return std::nullopt;
    metrics::add(metrics::redis_wait_shortfalls);
    return redis_reply::failure(redis_fault::no_replicas,
        "WAIT: " + name(nodes[to].endpoint) + " has " + std::to_string(known) + " of "
            + std::to_string(wanted) + " replicas in sync; the write was not sent");
}

// Known short before the writes that waited are answered, so that a retry meets the refusal;
// its INFO then says for how long.
void redis_router::came_up_short(std::size_t to, std::size_t acked)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        nodes[to].in_sync = acked;
    }
    probe_replicas(to);
}

void redis_router::probe_replicas(std::size_t to)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (nodes[to].probing || closed)
            return;
        nodes[to].probing = true;
    }
    const std::shared_ptr<redis_link> l = link(to, 0);
    if (!l)
        return;
    l->call({ "INFO", "replication" },
        [self = shared_from_this(), to](std::optional<redis_reply> r) { self->probed(to, r); });
}

void redis_router::probed(std::size_t to, const std::optional<redis_reply> &info)
{
    bool again;
    {
        const std::lock_guard<std::mutex> hold(lock);
        node &n = nodes[to];
        const std::optional<std::size_t> found = info && info->type == redis_reply::text
            ? replicas_in_sync(info->string)
            : std::nullopt;
        const std::size_t in_sync = found.value_or(unknown_replicas);
        if (found && in_sync != n.in_sync)
            log_event(
                "store: " + name(n.endpoint) + ": replicas in sync: " + std::to_string(in_sync));
        n.in_sync = in_sync;
        // A node that did not answer is unknown: its writes are tried, and wait as before.
        again = found && *found < replicas_wanted && !closed;
        n.probing = again;
    }
    if (!again)
        return;
    auto timer = std::make_shared<boost::asio::steady_timer>(*loops.front(), probe_pause);
    timer->async_wait([self = shared_from_this(), timer, to](boost::system::error_code) {
        {
            const std::lock_guard<std::mutex> hold(self->lock);
            self->nodes[to].probing = false;
        }
        self->probe_replicas(to);
    });
}

// After the map has changed: a master promoted without a replica of its own is known at once.
void redis_router::probe_masters()
{
    std::vector<std::size_t> masters;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (replicas_wanted == 0)
            return;
        std::vector<bool> serves(nodes.size());
        for (const std::uint16_t n : slots)
            serves[n] = true;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (serves[i])
                masters.push_back(i);
    }
    for (const std::size_t m : masters)
        probe_replicas(m);
}

void redis_router::answered(
    request_ptr r, std::size_t from, std::optional<redis_reply> reply, answer done)
{
    if (!reply) {
        // A node lost or stalled, perhaps for good (a failover): the call may have run, so it is
        // not sent again, but the map is read again.
        refresh();
        return done(std::nullopt);
    }
    const redirection to = redirected(*reply);
    if (to.kind == redirection::none || r->redirects >= max_redirects)
        return done(std::move(reply));
    ++r->redirects;
    refresh(); // the map has changed, or is changing
    std::size_t next = 0;
    if (to.kind != redirection::retry) {
        const std::lock_guard<std::mutex> hold(lock);
        const std::string host = to.host.empty() ? nodes[from].endpoint.host : to.host;
        next = node_at(host, to.port);
        if (to.kind == redirection::moved) {
            slots[r->slot] = static_cast<std::uint16_t>(next);
            kind = cluster;
        }
    }
    // Moved again: the nodes disagree while a slot is handed over, until each has been told.
    if (to.kind == redirection::retry || (to.kind == redirection::moved && r->redirects > 1))
        return retry_later(std::move(r), std::move(*reply), std::move(done));
    send(std::move(r), next, to.kind == redirection::ask, std::move(done));
}

void redis_router::retry_later(request_ptr r, redis_reply last, answer done)
{
    if (clock::now() + retry_pause >= r->until)
        return done(std::move(last));
    auto timer = std::make_shared<boost::asio::steady_timer>(*loops[r->loop], retry_pause);
    timer->async_wait([self = shared_from_this(), r = std::move(r), timer, done = std::move(done)](
                          boost::system::error_code) mutable {
        const std::size_t to = self->owner(r->slot);
        self->send(std::move(r), to, false, std::move(done));
    });
}

// One reading at a time, asking the nodes in turn from the one that answered last; a reading
// asked for meanwhile follows it after a pause.
void redis_router::refresh()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (kind == single || closed)
            return;
        if (reading) {
            read_again = true;
            return;
        }
        reading = true;
    }
    read_slots();
}

void redis_router::read_slots()
{
    std::size_t first, count;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (closed) {
            reading = false;
            return;
        }
        first = last_answered;
        count = nodes.size();
    }
    ask_for_slots(first, count);
}

void redis_router::ask_for_slots(std::size_t candidate, std::size_t left)
{
    bool gone;
    {
        const std::lock_guard<std::mutex> hold(lock);
        gone = nodes[candidate].is == role::left && candidate > seed.other_seeds.size();
    }
    if (gone && left > 0)
        return next_for_slots(candidate, left);
    const std::shared_ptr<redis_link> l = left == 0 ? nullptr : link(candidate, 0);
    if (!l)
        return refreshed();
    l->call({ "CLUSTER", "SLOTS" },
        [self = shared_from_this(), candidate, left](std::optional<redis_reply> r) {
            if (r && self->take_slots(candidate, *r)) {
                self->probe_masters();
                return self->refreshed();
            }
            self->next_for_slots(candidate, left);
        });
}

void redis_router::next_for_slots(std::size_t candidate, std::size_t left)
{
    std::size_t count;
    {
        const std::lock_guard<std::mutex> hold(lock);
        count = nodes.size();
    }
    ask_for_slots((candidate + 1) % count, left - 1);
}

// Whether the reply told what the node is: a single Redis, or a Cluster node with its map.
bool redis_router::take_slots(std::size_t from, const redis_reply &r)
{
    std::vector<std::shared_ptr<redis_link>> departed;
    const bool taken = take_slots(from, r, departed);
    for (const auto &l : departed)
        l->close();
    return taken;
}

bool redis_router::take_slots(
    std::size_t from, const redis_reply &r, std::vector<std::shared_ptr<redis_link>> &departed)
{
    const std::lock_guard<std::mutex> hold(lock);
    const std::string asked = name(nodes[from].endpoint);
    if (r.type == redis_reply::error) {
        if (r.fault == redis_fault::no_cluster) {
            kind = single;
            last_answered = from;
            std::fill(slots.begin(), slots.end(), static_cast<std::uint16_t>(from));
            log_event("store: " + asked + " is a single Redis, not a Cluster node");
            return true;
        }
        log_warning("store: cannot read the Cluster's slot map from " + asked + ": " + r.string);
        return false;
    }
    std::optional<slot_map> map = map_of(from, r);
    if (!map)
        return false;
    kind = cluster;
    last_answered = from;
    if (map->owners != slots) {
        slots.swap(map->owners);
        log_event("store: Redis Cluster slots, as " + asked + " tells them: " + described());
    }
    departed = take_roles(map->roles);
    return true;
}

std::vector<std::shared_ptr<redis_link>> redis_router::take_roles(const std::vector<role> &roles)
{
    std::vector<std::shared_ptr<redis_link>> departed;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        node &n = nodes[i];
        const role was = std::exchange(n.is, roles[i]);
        if (n.is != role::left || was == role::left)
            continue;
        log_event("store: " + name(n.endpoint) + " has left the Redis Cluster");
        for (auto &l : links_of(n))
            departed.push_back(std::move(l));
        n.links.clear();
        n.waited.reset();
        n.in_sync = unknown_replicas;
    }
    return departed;
}

// With the lock held: node indices by slot from a CLUSTER SLOTS reply, whose every node (masters,
// and their replicas, asked for the map when their master is lost) joins the nodes; a node it
// does not name has left, unless it is the one that answered (a master of no slots).
std::optional<redis_router::slot_map> redis_router::map_of(std::size_t from, const redis_reply &r)
{
    if (r.type != redis_reply::array || r.items.empty())
        return std::nullopt; // a node not yet in a Cluster that serves every slot
    const std::string host = nodes[from].endpoint.host;
    // A slot no master serves is sent to this node, which will say where it went.
    std::vector<std::uint16_t> map(redis_slots, static_cast<std::uint16_t>(from));
    std::vector<role> roles(nodes.size(), role::left);
    for (const redis_reply &range : r.items) {
        const long long first = range.items.size() >= 3 ? range.items[0].number : -1,
                        last = range.items.size() >= 3 ? range.items[1].number : -1;
        if (first < 0 || last < first || last >= redis_slots)
            return std::nullopt;
        for (std::size_t i = 2; i < range.items.size(); ++i) {
            const std::vector<redis_reply> &at = range.items[i].items;
            if (at.size() < 2)
                return std::nullopt;
            const bool known = !at[0].string.empty() && at[0].string != "?";
            const auto n = static_cast<std::uint16_t>(
                node_at(known ? at[0].string : host, std::to_string(at[1].number)));
            roles.resize(nodes.size(), role::left);
            if (i == 2)
                std::fill(map.begin() + first, map.begin() + last + 1, n);
            if (i == 2 || roles[n] != role::master)
                roles[n] = i == 2 ? role::master : role::replica;
        }
    }
    if (roles[from] == role::left)
        roles[from] = role::unknown;
    return slot_map { std::move(map), std::move(roles) };
}

// With the lock held: "0-5460 on HOST:PORT, ...".
std::string redis_router::described() const
{
    std::string said;
    for (unsigned s = 0; s < redis_slots;) {
        unsigned end = s;
        while (end + 1 < redis_slots && slots[end + 1] == slots[s])
            ++end;
        said += (said.empty() ? "" : ", ") + std::to_string(s) + "-" + std::to_string(end) + " on "
            + name(nodes[slots[s]].endpoint);
        s = end + 1;
    }
    return said;
}

void redis_router::refreshed()
{
    const std::lock_guard<std::mutex> hold(lock);
    if (!read_again || closed) {
        reading = false;
        return;
    }
    read_again = false;
    pause.expires_after(refresh_pause);
    pause.async_wait(
        [self = shared_from_this()](boost::system::error_code) { self->read_slots(); });
}
