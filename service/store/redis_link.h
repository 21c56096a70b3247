// One pipelined connection to Redis on its own strand: hiredis encodes and decodes, Asio moves
// bytes.
#pragma once

#include "base/log.h"
#include "store/redis_url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct redisReader;

// What an error reply asks of its caller, from the error's first word, told once as the reply is
// read. In every case but `other` the command did not run, so that sending it again cannot store a
// mail twice.
enum class redis_fault {
    none, // not an error
    moved, // the slot is served elsewhere now: MOVED SLOT HOST:PORT
    ask, // this one call goes to the node importing the slot: ASK SLOT HOST:PORT
    try_again, // the keys are split by a slot's move under way
    cluster_down, // the Cluster cannot serve the slot now
    master_down, // a replica that lost its master
    loading, // a node still loading its data
    read_only, // a replica asked to write
    no_replicas, // too few replicas in sync to take the write
    no_script, // the script is not in the node's cache
    no_cluster, // a single Redis asked for a Cluster's slots
    exec_abort, // a transaction refused as it was queued
    other,
};

struct redis_reply
{
    enum kind { text, status, error, integer, nil, array };
    kind type = nil;
    redis_fault fault = redis_fault::none;
    std::string string; // text, status and error
    long long number = 0;
    std::vector<redis_reply> items;

    // An error made by the service itself, of the kind Redis would have given.
    static redis_reply failure(redis_fault fault, std::string why);
};

// The node a MOVED or ASK names, HOST and PORT; an empty host when the node does not know its own
// address; nothing for any other reply.
std::optional<std::pair<std::string, std::string>> redirect_target(const redis_reply &reply);

class redis_link : public std::enable_shared_from_this<redis_link>
{
public:
    // nullopt: Redis could not be asked or did not answer in time.
    using answer = std::function<void(std::optional<redis_reply>)>;
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds deadline { 2 };

    redis_link(boost::asio::io_context &context, redis_endpoint endpoint);
    ~redis_link();

    // From any thread; pipelined behind the calls before it, and answered by `until` at the latest.
    // `asking`: sent right after an ASKING of its own, which no other call comes between.
    void call(const std::vector<std::string> &args, answer done,
        clock::time_point until = clock::now() + deadline, bool asking = false);
    // The commands between MULTI and EXEC, sent together; answered with EXEC's array, or with
    // the error that refused the transaction (a queued command's redirection, when it was one).
    void transact(const std::vector<std::vector<std::string>> &commands, answer done,
        clock::time_point until = clock::now() + deadline, bool asking = false);
    // Before the first call: commands sent first on every new connection, after AUTH and SELECT
    // (scripts loaded, so that a transaction does not meet NOSCRIPT); an error is only logged.
    void greet_with(std::vector<std::vector<std::string>> commands)
    {
        greeting = std::move(commands);
    }
    // Answers every call under way as failed, then calls `done` on the link's strand.
    void close(std::function<void()> done = {});
    // From any thread: whether the connection is up now.
    bool is_up() const { return linked.load(std::memory_order_relaxed); }
    // Before the first call: what to do when the connection breaks under calls (a reset, a close,
    // or the kernel giving up on bytes the node never acknowledged), on the link's strand.
    void when_lost(std::function<void()> lost) { on_lost = std::move(lost); }
    // From any thread: fails the calls under way at once, as a broken connection would; for a
    // link whose node another link has found lost.
    void drop(const std::string &why);

private:
    struct pending
    {
        std::string command;
        answer done;
        clock::time_point until;
        // Given up sooner while a try after a failure goes on.
        clock::time_point patience = clock::time_point::max();
    };
    using tcp_stream = boost::asio::ip::tcp::socket;
    using tls_stream = boost::asio::ssl::stream<tcp_stream>;

    template<class F> void on_stream(F f);
    void queue(std::vector<pending> batch);
    // An ASKING first, for a call that ASK moved to the node importing its slot.
    static void ask_first(std::vector<pending> &batch, bool asking, clock::time_point until);
    void connect();
    void connected(unsigned attempt);
    void flush();
    void read(unsigned attempt);
    bool take(const char *data, std::size_t size);
    void arm();
    void give_up_waiting();
    // A link the service closes itself is no fault: `priority` says how the log tells it.
    void fail(const std::string &why, log_priority priority = log_priority::error);
    // A connection that was up broke: failed, and told.
    void lost(const std::string &why);

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    const redis_endpoint endpoint;
    boost::asio::ssl::context tls_context;
    boost::asio::ip::tcp::resolver resolver;
    // Shared with the handlers under way, which may outlive a reconnection.
    std::shared_ptr<tcp_stream> plain;
    std::shared_ptr<tls_stream> secure;
    boost::asio::steady_timer timer; // the oldest call's deadline
    boost::asio::steady_timer trying; // a try's own deadline, after a failure
    redisReader *reader = nullptr;
    enum { down, connecting, up } state = down;
    std::atomic<bool> linked { false }; // state == up, for readers on other threads
    bool failing = false; // since the last connection broke or could not be made, until one is
    unsigned attempt = 0; // handlers of an earlier connection are ignored
    clock::time_point retry_after;
    std::deque<pending> unsent, sent;
    std::string outbox;
    bool writing = false;
    std::shared_ptr<std::vector<char>> inbox;
    std::function<void()> on_lost;
    std::vector<std::vector<std::string>> greeting;
};
