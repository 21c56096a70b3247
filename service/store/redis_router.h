// Calls sent to the Redis node that holds their first key: one Redis, or the masters of a Redis
// Cluster, whose slot map is read from the nodes named and again whenever the Cluster has changed.
#pragma once

#include "store/redis_link.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class redis_router : public std::enable_shared_from_this<redis_router>
{
public:
    using answer = redis_link::answer;
    // A call redirected this often (MOVED, ASK, TRYAGAIN, CLUSTERDOWN) is answered with the last
    // redirection, which the store takes as unavailable.
    static constexpr unsigned max_redirects = 5;

    // At most `shared_links` connections to each node for the whole process, however many loops
    // it runs, made when a call first needs them, and one more for the writes that wait for
    // replicas: loop i's calls go on link i % shared_links, which runs on loop i % shared_links,
    // so that Redis reads few large batches while no one loop reads every reply of the process.
    // A call from a thread that runs no loop is answered on the first loop.
    static constexpr std::size_t shared_links = 4;
    redis_router(std::vector<boost::asio::io_context *> loops, const redis_endpoint &seeds);

    // Reads the slot map, or learns that the seed is a single Redis.
    void start();
    // From any thread; answered on the loop that asked within the link's deadline, however often
    // the call is redirected. With `replicas`, a write that is answered only once that many
    // replicas have it (WAIT), and otherwise with an error.
    void call(std::vector<std::string> args, answer done, std::size_t replicas = 0);
    // The commands as one transaction (MULTI ... EXEC), routed by the first one's key, which
    // every one of them must share the slot of; answered as redis_link::transact answers, and
    // otherwise as a call.
    void transact(
        std::vector<std::vector<std::string>> commands, answer done, std::size_t replicas = 0);
    // Before the first call: commands each new connection to a node sends first
    // (redis_link::greet_with).
    void greet_with(std::vector<std::vector<std::string>> commands);
    // Ends every link; `done` runs once each has answered what it had under way, on its loop.
    void close(std::function<void()> done = {});
    // Each node that serves slots, "HOST:PORT", and whether any of its links is up; the Cluster's
    // replicas, which are asked only for the slot map, are counted apart, and the nodes that have
    // left it not at all.
    struct node_states
    {
        std::vector<std::pair<std::string, bool>> masters;
        std::size_t replicas = 0;
    };
    node_states nodes_up();

private:
    using clock = redis_link::clock;
    // The writes on one waited link not yet covered by a WAIT. One WAIT at a time: it answers for
    // every write its connection made before it, so that the writes sent while it waits wait
    // together for the next one, which then has their own time left.
    struct waits
    {
        std::vector<std::function<void(const std::optional<redis_reply> &)>> next;
        clock::time_point until; // the soonest deadline of the next ones
        std::size_t replicas = 0; // the most any of them needs
        bool waiting = false;
    };
    // As the last slot map told it; a node not in it has left the Cluster.
    enum class role { unknown, master, replica, left };
    struct node
    {
        redis_endpoint endpoint;
        std::vector<std::shared_ptr<redis_link>> links; // at most shared_links
        // Only for writes followed by WAIT, which holds its connection until the replicas answer:
        // the other calls do not queue behind it.
        std::shared_ptr<redis_link> waited;
        waits waiting;
        // Its replicas in sync as its INFO told them last; unknown until a write needs them.
        std::size_t in_sync = unknown_replicas;
        bool probing = false; // an INFO asked, or one due while it has too few
        role is = role::unknown;
    };
    static constexpr std::size_t unknown_replicas = SIZE_MAX;
    struct request
    {
        std::vector<std::string> args;
        std::vector<std::vector<std::string>> transaction; // in place of args
        unsigned slot;
        clock::time_point until;
        std::size_t replicas;
        std::size_t loop; // the caller's, which its answer reaches
        unsigned redirects = 0;
    };
    using request_ptr = std::shared_ptr<request>;

    void submit(request r, answer done);
    // The call or transaction on the link, answered to `handler`.
    static void issue(redis_link &l, const request &r, bool asking, answer handler);

    std::size_t here() const;
    std::size_t node_at(const std::string &host, const std::string &port);
    // None once closed.
    // The link for calls from `loop`, or for the writes that wait for replicas.
    std::shared_ptr<redis_link> link(std::size_t node, std::size_t loop, bool waited = false);
    // With the lock held.
    std::vector<std::shared_ptr<redis_link>> links_of(const node &n) const;
    std::size_t owner(unsigned slot);
    // One link to a node broke: the node's other links fail their calls now, not each at its own
    // deadline or discovery, and the slot map is read again.
    void node_lost(std::size_t node, const redis_link *found_by);
    // With the lock held: a write refused at once, its node known to have too few replicas.
    std::optional<redis_reply> short_of_replicas(std::size_t node, std::size_t wanted);
    // Asks a master for its replicas in sync, again and again while it has too few for the
    // writes that wait for them.
    void probe_replicas(std::size_t node);
    void came_up_short(std::size_t node, std::size_t acked);
    void probed(std::size_t node, const std::optional<redis_reply> &info);
    void probe_masters();
    void send(request_ptr r, std::size_t node, bool asking, answer done);
    void send_waited(
        request_ptr r, std::size_t node, bool asking, std::shared_ptr<redis_link> l, answer done);
    void wait_for_next(std::size_t node, std::shared_ptr<redis_link> l);
    void answered(request_ptr r, std::size_t node, std::optional<redis_reply> reply, answer done);
    void retry_later(request_ptr r, redis_reply last, answer done);
    void refresh();
    void read_slots();
    void ask_for_slots(std::size_t candidate, std::size_t left);
    void next_for_slots(std::size_t candidate, std::size_t left);
    bool take_slots(std::size_t from, const redis_reply &slots);
    bool take_slots(std::size_t from, const redis_reply &slots,
        std::vector<std::shared_ptr<redis_link>> &departed);
    struct slot_map
    {
        std::vector<std::uint16_t> owners; // node index by slot
        std::vector<role> roles; // by node index
    };
    std::optional<slot_map> map_of(std::size_t from, const redis_reply &slots);
    // With the lock held: each node's role as the map tells it; the links of those that left,
    // which the caller closes.
    std::vector<std::shared_ptr<redis_link>> take_roles(const std::vector<role> &roles);
    std::string described() const;
    void refreshed();

    const std::vector<boost::asio::io_context *> loops;
    const redis_endpoint seed;
    boost::asio::steady_timer pause; // between two readings of the slot map, on the first loop
    std::mutex lock; // guards everything below
    // Never shrinks, so that indices stay valid: a node that left keeps its place, without links,
    // until a redirection or a map names it again. The seeds first, each asked for the map even
    // after it left, as the last resort.
    std::vector<node> nodes;
    // Node index by slot: the first seed's until a node has answered, the single Redis's every
    // slot.
    std::vector<std::uint16_t> slots;
    enum { unknown, single, cluster } kind = unknown;
    bool reading = false, read_again = false, closed = false;
    std::size_t last_answered = 0; // the node that gave the last slot map, asked first next time
    std::size_t replicas_wanted = 0; // the most any write has asked for
    std::vector<std::vector<std::string>> greeting;
};
