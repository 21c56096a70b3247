// Connecting (TCP or TLS, AUTH, SELECT), pipelining commands in order, and failing every pending
// call at once when the connection breaks or stalls, so that the next call reconnects.
#include "store/redis_link.h"

#include "base/log.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <hiredis/hiredis.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <stdexcept>

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds back_off { 500 };
// How long a call waits on a try to connect after a failure: enough for a healthy network to
// connect, not enough for a host that is cut off to hold every call for the whole deadline.
constexpr std::chrono::milliseconds try_patience { 300 };
// How long bytes sent may go unacknowledged before the kernel breaks the connection: a node
// that is merely busy is acknowledged by its kernel at once, so only a link that is gone waits
// this long, and its calls fail then rather than at their deadline. Two retransmissions fit.
constexpr std::chrono::milliseconds unacknowledged_limit { 500 };
using tcp_user_timeout = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;

redis_fault fault_of(const std::string &error)
{
    static const std::pair<const char *, redis_fault> prefixes[] = {
        { "MOVED ", redis_fault::moved },
        { "ASK ", redis_fault::ask },
        { "TRYAGAIN", redis_fault::try_again },
        { "CLUSTERDOWN", redis_fault::cluster_down },
        { "MASTERDOWN", redis_fault::master_down },
        { "LOADING", redis_fault::loading },
        { "READONLY", redis_fault::read_only },
        { "NOREPLICAS", redis_fault::no_replicas },
        { "NOSCRIPT", redis_fault::no_script },
        { "EXECABORT", redis_fault::exec_abort },
    };
    for (const auto &[prefix, fault] : prefixes)
        if (error.rfind(prefix, 0) == 0)
            return fault;
    if (error.find("cluster support disabled") != std::string::npos)
        return redis_fault::no_cluster;
    return redis_fault::other;
}

redis_reply convert(const redisReply &r)
{
    redis_reply out;
    switch (r.type) {
    case REDIS_REPLY_STRING:
        out.type = redis_reply::text;
        break;
    case REDIS_REPLY_STATUS:
        out.type = redis_reply::status;
        break;
    case REDIS_REPLY_ERROR:
        out.type = redis_reply::error;
        break;
    case REDIS_REPLY_INTEGER:
        out.type = redis_reply::integer;
        out.number = r.integer;
        return out;
    case REDIS_REPLY_ARRAY:
        out.type = redis_reply::array;
        for (std::size_t i = 0; i < r.elements; ++i)
            out.items.push_back(convert(*r.element[i]));
        return out;
    default:
        return out;
    }
    out.string.assign(r.str, r.len);
    if (out.type == redis_reply::error)
        out.fault = fault_of(out.string);
    return out;
}

std::string encode(const std::vector<std::string> &args)
{
    std::vector<const char *> data;
    std::vector<std::size_t> sizes;
    for (const std::string &a : args) {
        data.push_back(a.data());
        sizes.push_back(a.size());
    }
    char *command = nullptr;
    const int size = redisFormatCommandArgv(
        &command, static_cast<int>(args.size()), data.data(), sizes.data());
    if (size < 0)
        throw std::runtime_error("hiredis could not encode a command");
    std::string text(command, static_cast<std::size_t>(size));
    redisFreeCommand(command);
    return text;
}
} // namespace

redis_reply redis_reply::failure(redis_fault fault, std::string why)
{
    redis_reply out;
    out.type = error;
    out.fault = fault;
    out.string = std::move(why);
    return out;
}

// "MOVED 3999 127.0.0.1:6381", "ASK 3999 :6381"
std::optional<std::pair<std::string, std::string>> redirect_target(const redis_reply &reply)
{
    if (reply.fault != redis_fault::moved && reply.fault != redis_fault::ask)
        return std::nullopt;
    const std::size_t space = reply.string.rfind(' '), colon = reply.string.rfind(':');
    if (colon == std::string::npos || colon < space)
        return std::nullopt;
    return std::make_pair(
        reply.string.substr(space + 1, colon - space - 1), reply.string.substr(colon + 1));
}

redis_link::redis_link(asio::io_context &context, redis_endpoint e)
    : strand(asio::make_strand(context)), endpoint(std::move(e)),
      tls_context(asio::ssl::context::tls_client), resolver(strand), timer(strand), trying(strand)
{
    if (endpoint.tls) {
        if (endpoint.ca.empty())
            tls_context.set_default_verify_paths();
        else
            tls_context.load_verify_file(endpoint.ca);
        tls_context.set_verify_mode(asio::ssl::verify_peer);
    }
}

redis_link::~redis_link()
{
    if (reader)
        redisReaderFree(reader);
}

template<class F> void redis_link::on_stream(F f)
{
    if (secure)
        f(secure);
    else
        f(plain);
}

void redis_link::ask_first(std::vector<pending> &batch, bool asking, clock::time_point until)
{
    static const std::string command = encode({ "ASKING" });
    if (asking)
        batch.push_back({ command, [](std::optional<redis_reply>) {}, until });
}

void redis_link::call(
    const std::vector<std::string> &args, answer done, clock::time_point until, bool asking)
{
    std::vector<pending> batch;
    ask_first(batch, asking, until);
    batch.push_back({ encode(args), std::move(done), until });
    queue(std::move(batch));
}

// ASKING before MULTI holds for the whole transaction: Redis keeps it until EXEC.
void redis_link::transact(const std::vector<std::vector<std::string>> &commands, answer done,
    clock::time_point until, bool asking)
{
    // The first error a command met as it was queued, which EXEC then refuses for.
    const auto refusal = std::make_shared<std::optional<redis_reply>>();
    const auto queued = [refusal](std::optional<redis_reply> r) {
        if (r && r->type == redis_reply::error && !*refusal)
            *refusal = std::move(r);
    };
    std::vector<pending> batch;
    ask_first(batch, asking, until);
    batch.push_back({ encode({ "MULTI" }), queued, until });
    for (const auto &c : commands)
        batch.push_back({ encode(c), queued, until });
    batch.push_back({ encode({ "EXEC" }),
        [refusal, done = std::move(done)](std::optional<redis_reply> r) {
            if (r && r->fault == redis_fault::exec_abort && *refusal)
                return done(std::move(*refusal));
            done(std::move(r));
        },
        until });
    queue(std::move(batch));
}

void redis_link::close(std::function<void()> done)
{
    asio::post(strand, [self = shared_from_this(), done = std::move(done)] {
        if (self->state != down)
            self->fail("closed", log_priority::info);
        if (done)
            done();
    });
}

// A batch goes out whole, its commands one after another on the connection.
void redis_link::queue(std::vector<pending> batch)
{
    asio::post(strand, [self = shared_from_this(), batch = std::move(batch)]() mutable {
        if (self->state == down && clock::now() < self->retry_after) {
            for (pending &p : batch)
                p.done(std::nullopt); // just failed: answer at once rather than pile up
            return;
        }
        // After a failure, a call waits on the next try only briefly: against a host that is cut
        // off, each would wait out its whole deadline, and hold its client as long.
        const bool trying = self->failing && self->state != up;
        const clock::time_point patience = clock::now() + try_patience; // the batch's together
        for (pending &p : batch) {
            if (trying)
                p.patience = patience;
            self->unsent.push_back(std::move(p));
        }
        if (self->state == down)
            self->connect();
        else if (self->state == up)
            self->flush();
        self->arm();
    });
}

void redis_link::connect()
{
    state = connecting;
    linked = false;
    const unsigned now = ++attempt;
    plain.reset();
    secure.reset();
    if (endpoint.tls)
        secure = std::make_shared<tls_stream>(strand, tls_context);
    else
        plain = std::make_shared<tcp_stream>(strand);
    inbox = std::make_shared<std::vector<char>>(16384);
    if (reader)
        redisReaderFree(reader);
    reader = redisReaderCreate();
    if (failing) {
        // The calls give up on the try sooner than the try itself.
        trying.expires_after(deadline);
        trying.async_wait([self = shared_from_this(), now](boost::system::error_code e) {
            if (!e && now == self->attempt && self->state == connecting)
                self->fail("cannot connect to Redis within 2 s");
        });
    }
    resolver.async_resolve(endpoint.host, endpoint.port,
        [self = shared_from_this(), now](
            boost::system::error_code e, asio::ip::tcp::resolver::results_type found) {
            if (now != self->attempt)
                return;
            if (e)
                return self->fail("cannot resolve " + self->endpoint.host + ": " + e.message());
            const auto secure = self->secure;
            auto &socket = secure ? secure->next_layer() : *self->plain;
            asio::async_connect(
                socket, found, [self, now, secure](boost::system::error_code e, auto) {
                    if (now != self->attempt)
                        return;
                    if (e)
                        return self->fail("cannot connect to Redis: " + e.message());
                    // Calls are small and each waits for its answer: Nagle's algorithm would
                    // hold one back behind the acknowledgement of the one before.
                    boost::system::error_code ignored;
                    auto &connection = secure ? secure->next_layer() : *self->plain;
                    connection.set_option(asio::ip::tcp::no_delay(true), ignored);
                    connection.set_option(
                        tcp_user_timeout(static_cast<int>(unacknowledged_limit.count())), ignored);
                    if (!self->secure)
                        return self->connected(now);
                    SSL_set_tlsext_host_name(
                        self->secure->native_handle(), self->endpoint.host.c_str());
                    self->secure->set_verify_callback(
                        asio::ssl::host_name_verification(self->endpoint.host));
                    self->secure->async_handshake(asio::ssl::stream_base::client,
                        [self, now, secure](boost::system::error_code e) {
                            if (now != self->attempt)
                                return;
                            if (e)
                                return self->fail("TLS with Redis failed: " + e.message());
                            self->connected(now);
                        });
                });
        });
}

void redis_link::connected(unsigned now)
{
    state = up;
    linked = true;
    failing = false;
    trying.cancel();
    log_event("store: connected to Redis at " + endpoint.host + ":" + endpoint.port);
    // Sent ahead of the calls that waited; a refusal fails them all.
    std::deque<pending> first;
    const auto must_be_ok = [this, now](const char *what) {
        return [self = shared_from_this(), now, what](std::optional<redis_reply> r) {
            if (now == self->attempt && r && r->type == redis_reply::error)
                self->fail(std::string("Redis refused ") + what + ": " + r->string);
        };
    };
    if (!endpoint.password.empty())
        first.push_back({ encode({ "AUTH", endpoint.password }), must_be_ok("AUTH"), {} });
    if (endpoint.db != 0)
        first.push_back(
            { encode({ "SELECT", std::to_string(endpoint.db) }), must_be_ok("SELECT"), {} });
    for (const auto &command : greeting)
        first.push_back({ encode(command),
            [where = endpoint.host + ":" + endpoint.port](std::optional<redis_reply> r) {
                if (r && r->type == redis_reply::error)
                    log_warning("store: " + where + ": " + r->string);
            },
            {} });
    for (pending &p : first)
        p.until = unsent.empty() ? clock::now() + deadline : unsent.front().until;
    unsent.insert(unsent.begin(), std::make_move_iterator(first.begin()),
        std::make_move_iterator(first.end()));
    flush();
    read(now);
    arm(); // the calls' deadlines in place of a try's own
}

void redis_link::flush()
{
    while (!unsent.empty()) {
        outbox += unsent.front().command;
        sent.push_back(std::move(unsent.front()));
        unsent.pop_front();
    }
    if (writing || outbox.empty())
        return;
    writing = true;
    auto bytes = std::make_shared<std::string>();
    bytes->swap(outbox);
    on_stream([this, bytes](auto stream) {
        asio::async_write(*stream, asio::buffer(*bytes),
            [self = shared_from_this(), now = attempt, stream, bytes](
                boost::system::error_code e, std::size_t) {
                if (now != self->attempt)
                    return;
                if (e)
                    return self->lost("cannot write to Redis: " + e.message());
                self->writing = false;
                self->flush();
            });
    });
}

void redis_link::read(unsigned now)
{
    on_stream([this, now](auto stream) {
        stream->async_read_some(asio::buffer(*inbox),
            [self = shared_from_this(), now, stream, into = inbox](
                boost::system::error_code e, std::size_t size) {
                if (now != self->attempt)
                    return;
                if (e)
                    return self->lost("connection to Redis lost: " + e.message());
                if (self->take(into->data(), size))
                    self->read(now);
            });
    });
}

bool redis_link::take(const char *data, std::size_t size)
{
    if (redisReaderFeed(reader, data, size) != REDIS_OK) {
        fail("cannot read Redis's replies");
        return false;
    }
    const unsigned now = attempt;
    for (;;) {
        void *got = nullptr;
        if (redisReaderGetReply(reader, &got) != REDIS_OK) {
            fail(std::string("a reply from Redis does not parse: ") + reader->errstr);
            return false;
        }
        if (!got)
            break;
        redis_reply reply = convert(*static_cast<redisReply *>(got));
        freeReplyObject(got);
        if (sent.empty()) {
            fail("Redis sent a reply nobody asked for");
            return false;
        }
        answer done = std::move(sent.front().done);
        sent.pop_front();
        done(std::move(reply));
        if (now != attempt)
            return false; // the answer failed the link (a refused AUTH)
    }
    arm();
    return true;
}

void redis_link::arm()
{
    const std::deque<pending> &oldest = sent.empty() ? unsent : sent;
    if (oldest.empty())
        return (void)timer.cancel();
    clock::time_point at = oldest.front().until;
    if (failing && state == connecting)
        for (const pending &p : unsent)
            at = std::min({ at, p.until, p.patience });
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code e) {
        if (e)
            return;
        if (self->failing && self->state == connecting)
            return self->give_up_waiting();
        const std::deque<pending> &first = self->sent.empty() ? self->unsent : self->sent;
        if (!first.empty() && first.front().until <= clock::now())
            self->fail(self->state == connecting ? "cannot connect to Redis within 2 s"
                                                 : "Redis did not answer within 2 s");
    });
}

// While a try after a failure goes on: the calls past their patience are answered, unsent, and
// the try is left to its own deadline.
void redis_link::give_up_waiting()
{
    std::deque<pending> waiting, late;
    const auto now = clock::now();
    for (pending &p : unsent)
        (std::min(p.until, p.patience) <= now ? late : waiting).push_back(std::move(p));
    unsent.swap(waiting);
    arm();
    for (pending &p : late)
        p.done(std::nullopt);
}

void redis_link::drop(const std::string &why)
{
    asio::post(strand, [self = shared_from_this(), why] {
        if (self->state != down)
            self->fail(why, log_priority::warning);
    });
}

// Only a link that broke under calls tells: an idle one that Redis closed says nothing of its node.
void redis_link::lost(const std::string &why)
{
    const bool under_calls = !sent.empty();
    fail(why);
    if (under_calls && on_lost)
        on_lost();
}

void redis_link::fail(const std::string &why, log_priority priority)
{
    log_line(priority, "store: " + endpoint.host + ":" + endpoint.port + ": " + why);
    ++attempt;
    state = down;
    linked = false;
    failing = true;
    retry_after = clock::now() + back_off;
    resolver.cancel();
    timer.cancel();
    trying.cancel();
    boost::system::error_code ignored;
    if (secure)
        secure->lowest_layer().close(ignored);
    if (plain)
        plain->close(ignored);
    outbox.clear();
    writing = false;
    std::deque<pending> failed;
    failed.swap(sent);
    for (pending &p : unsent)
        failed.push_back(std::move(p));
    unsent.clear();
    for (pending &p : failed)
        p.done(std::nullopt);
}
