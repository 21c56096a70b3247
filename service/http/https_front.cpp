// Each connection: handshake, then requests in order (pipelined ones from the buffer), each
// answered in one write; every wait has its own deadline, and an idle wait holds no thread.
#include "http/https_front.h"

#include "http/mail_api.h"
#include "net/tls.h"
#include "net/tls_socket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <memory_resource>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

namespace {
const char json_type[] = "application/json; charset=utf-8";
constexpr std::size_t header_limit = 8 * 1024;

class https_session : public std::enable_shared_from_this<https_session>
{
public:
    https_session(listener::tcp::socket socket, std::shared_ptr<ssl::context> context,
        mail_api &api, const http_limits &limits, client_info client)
        : socket(std::move(socket)), timer(this->socket.get_executor()),
          stream(this->socket, std::move(context)), api(api), limits(limits),
          client(std::move(client))
    {
    }

    listener::tcp::socket::executor_type executor() { return socket.get_executor(); }

    // A connection past the limit is closed at once.
    void run(connections::admission admission, connections::ticket admitted)
    {
        if (admission != connections::admission::admitted)
            return;
        ticket = std::move(admitted);
        arm(limits.handshake);
        stream.async_handshake([self = shared_from_this()](error_code e) {
            if (!e)
                self->wait_request();
        });
    }

    // From any thread.
    void stop()
    {
        asio::dispatch(socket.get_executor(), [self = shared_from_this()] {
            self->stopping = true;
            error_code ignored;
            if (!self->answering)
                self->socket.cancel(ignored);
        });
    }

private:
    // What is under way when the deadline comes ends with operation_aborted. Each stage sets its
    // own deadline, but the timer is set again only for an earlier one: a later deadline is found
    // when the timer fires, so that most requests cost no timer call at all.
    void arm(std::chrono::milliseconds patience)
    {
        deadline = std::chrono::steady_clock::now() + patience;
        if (!timer_set || deadline < timer.expiry())
            wait_for(deadline);
    }

    void wait_for(std::chrono::steady_clock::time_point when)
    {
        timer_set = true;
        timer.expires_at(when);
        // Weak: a deadline keeps no connection alive once its work has ended.
        timer.async_wait([weak = weak_from_this()](error_code e) {
            const auto self = weak.lock();
            if (e || !self)
                return;
            self->timer_set = false;
            error_code ignored;
            if (std::chrono::steady_clock::now() >= self->deadline)
                self->socket.cancel(ignored);
            else
                self->wait_for(self->deadline);
        });
    }

    // Waits for the first byte of the next request, unless a pipelined one is here already.
    void wait_request()
    {
        if (buffer.size() > 0)
            return read_head();
        if (stopping)
            return close();
        if (buffer.capacity() > 4096) // what a large request grew is not kept while idle
            buffer.shrink_to_fit();
        arm(limits.keep_alive);
        stream.async_wait_readable([self = shared_from_this()](error_code e) {
            if (e)
                return;
            self->stream.async_read_some(
                self->buffer.prepare(1024), [self](error_code read, std::size_t n) {
                    if (read)
                        return;
                    self->buffer.commit(n);
                    self->read_head();
                });
        });
    }

    void read_head()
    {
        parser.emplace(std::piecewise_construct, std::make_tuple(),
            std::make_tuple(std::pmr::polymorphic_allocator<char>(&fields)));
        parser->header_limit(header_limit);
        parser->body_limit(mail_api::max_body);
        arm(limits.head);
        http::async_read_header(
            stream, buffer, *parser, [self = shared_from_this()](error_code e, std::size_t) {
                if (e)
                    return self->refuse(e);
                const auto length = self->parser->content_length().value_or(0);
                self->arm(
                    self->limits.head + std::chrono::seconds(length / self->limits.body_rate));
                http::async_read(self->stream, self->buffer, *self->parser,
                    [self](error_code read, std::size_t) {
                        if (read)
                            return self->refuse(read);
                        self->handle();
                    });
            });
    }

    // A request that cannot be read gets a reply saying why, where there is one to give.
    void refuse(error_code e)
    {
        if (e == http::error::body_limit)
            return respond({ 413, R"({"msg":"请求过大"})", {} }, false);
        if (e == http::error::header_limit)
            return respond({ 431, R"({"msg":"请求头过大"})", {} }, false);
        if (e.category() == http::make_error_code(http::error::bad_target).category()
            && e != http::error::end_of_stream && e != http::error::partial_message)
            return respond({ 400, R"({"msg":"请求无法解析"})", {} }, false);
    }

    void handle()
    {
        answering = true;
        const auto &request = parser->get();
        const api_request asked { request.method_string(), request.target(), request.body(),
            request[http::field::cookie], client, &proven };
        api.handle(asked, [self = shared_from_this(), keep = request.keep_alive()](api_reply r) {
            asio::dispatch(self->socket.get_executor(),
                [self, keep, r = std::move(r)]() mutable { self->respond(std::move(r), keep); });
        });
    }

    // The reply in one buffer and one write: a status line, three or four fields, the body.
    void respond(api_reply reply, bool keep_alive)
    {
        const bool old = parser && parser->is_header_done() && parser->get().version() == 10;
        keep = keep_alive && !stopping;
        const beast::string_view reason
            = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
        out.clear();
        out.reserve(160 + reply.set_cookie.size() + reply.body.size());
        out.append(old ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(reply.status));
        out.append(" ").append(reason.data(), reason.size());
        out.append("\r\nContent-Type: ").append(json_type);
        if (!reply.set_cookie.empty())
            out.append("\r\nSet-Cookie: ").append(reply.set_cookie);
        if (keep == old)
            out.append(keep ? "\r\nConnection: keep-alive" : "\r\nConnection: close");
        out.append("\r\nContent-Length: ").append(std::to_string(reply.body.size()));
        out.append("\r\n\r\n").append(reply.body);
        arm(limits.write);
        asio::async_write(
            stream, asio::buffer(out), [self = shared_from_this()](error_code e, std::size_t) {
                self->answering = false;
                if (e)
                    return;
                if (!self->keep)
                    return self->close();
                if (self->out.capacity() > 1024) // a large reply is not kept while idle
                    self->out = std::string();
                self->parser.reset();
                self->fields.release();
                self->wait_request();
            });
    }

    // A close_notify, then what the client still sends is read and dropped for a moment: closing
    // with unread bytes would reset the connection and could take the reply with it (a client
    // still sending a body we refused).
    void close()
    {
        arm(std::chrono::seconds(1));
        stream.async_shutdown([self = shared_from_this()](error_code) {
            error_code ignored;
            self->socket.shutdown(listener::tcp::socket::shutdown_send, ignored);
            self->drain();
        });
    }

    void drain()
    {
        auto dropped = std::make_shared<std::array<char, 4096>>();
        socket.async_read_some(asio::buffer(*dropped),
            [self = shared_from_this(), dropped](error_code e, std::size_t) {
                if (!e)
                    return self->drain();
                error_code ignored;
                self->socket.close(ignored);
            });
    }

    listener::tcp::socket socket;
    asio::steady_timer timer; // set for `deadline` or earlier
    std::chrono::steady_clock::time_point deadline; // of the stage under way
    bool timer_set = false;
    tls_socket stream;
    mail_api &api;
    const http_limits &limits;
    const client_info client;
    connections::ticket ticket;
    beast::flat_buffer buffer;
    // A request's fields in one block, given back when it has been answered.
    std::pmr::monotonic_buffer_resource fields { 1024 };
    std::optional<http::request_parser<http::string_body, std::pmr::polymorphic_allocator<char>>>
        parser;
    std::string out; // the reply under way
    std::string proven; // the session token this connection's requests have proven
    bool answering = false, stopping = false, keep = false;
};
} // namespace

https_front::https_front(event_loops &loops, const std::string &host, int port, bool reuse_port,
    tls_config &t, mail_api &a, http_limits l, const own_networks &o, connections &c)
    : tls(t), api(a), limits(l), own(o), admitted(c),
      listening(loops, host, port, reuse_port,
          [this](listener::tcp::socket s) { accepted(std::move(s)); })
{
}

void https_front::stop()
{
    listening.stop();
    admitted.stop_all();
}

void https_front::accepted(listener::tcp::socket socket)
{
    client_info client;
    if (!own.client_of(socket, client))
        return;
    admitted.start(std::make_shared<https_session>(
                       std::move(socket), tls.current(), api, limits, std::move(client)),
        {}, true);
}
