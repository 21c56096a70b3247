// Each connection: handshake, then requests in order (pipelined ones from the buffer), each
// answered in one write; every wait has its own deadline, and an idle wait holds no thread.
#include "http/https_connection.h"

#include "base/log.h"
#include "base/metrics.h"
#include "http/framing.h"
#include "http/mail_api.h"
#include "http/message_cache.h"
#include "net/tls_socket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <memory_resource>
#include <optional>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

namespace {
const char json_type[] = "application/json; charset=utf-8";
const char unparsable[] = "请求无法解析";
// A fetch that finds the replies in flight at their budget asks again this often, this many
// times, before it is answered as unavailable.
constexpr std::chrono::milliseconds room_wait { 50 };
constexpr int room_waits = 6;
// A piece of a body up to one TLS record is copied into the records around it; a larger one is
// sent from where it is held, shared, as the replies in flight count it.
constexpr std::size_t copied_body = replies_in_flight::shared_piece;

api_reply refusal(int status, const char *text)
{
    return { status, cached_message(text), {} };
}

// The path of a target in absolute form (RFC 9112, 3.2.2), which a server must take; any other
// target as it is.
beast::string_view origin_form(beast::string_view target)
{
    for (const beast::string_view scheme : { "http://", "https://" }) {
        if (target.size() < scheme.size()
            || !beast::iequals(target.substr(0, scheme.size()), scheme))
            continue;
        const std::size_t path = target.find('/', scheme.size());
        return path == beast::string_view::npos ? beast::string_view("/") : target.substr(path);
    }
    return target;
}

// The buffers a loop keeps for the replies it writes: most replies go whole within their step, so
// a couple serve every connection of a loop, where a buffer of each connection's own would be
// allocated anew for each reply, or kept while the connection idles.
class reply_buffers
{
public:
    static std::string taken()
    {
        std::vector<std::string> &kept = spare();
        if (kept.empty())
            return {};
        std::string buffer = std::move(kept.back());
        kept.pop_back();
        return buffer;
    }
    static void give_back(std::string buffer)
    {
        std::vector<std::string> &kept = spare();
        if (kept.size() >= kept_most || buffer.capacity() > largest_kept)
            return;
        buffer.clear();
        kept.push_back(std::move(buffer));
    }

private:
    static constexpr std::size_t kept_most = 2, largest_kept = 64 << 10;
    static std::vector<std::string> &spare()
    {
        thread_local std::vector<std::string> kept;
        return kept;
    }
};

class https_connection final : public connection
{
public:
    https_connection(tcp::socket socket, std::shared_ptr<ssl::context> context, mail_api &api,
        const http_limits &limits, client_info client)
        : connection(std::move(socket)), stream(this->socket, std::move(context)), api(api),
          limits(limits), client(std::move(client)), share(api.share_of(this->client)),
          buffer(read_buffer_bytes(limits.head_bytes))
    {
    }

private:
    // A step's completion handler: the member `on`, with this connection kept alive until it has
    // run. A wait that its deadline ended reaches it as timed_out, and one that a stop ended as
    // operation_aborted.
    template<typename... Args> auto step(void (https_connection::*on)(error_code, Args...))
    {
        return [self = self<https_connection>(), on](
                   error_code e, Args... args) { ((*self).*on)(self->stage_error(e), args...); };
    }

    void begin() override
    {
        arm(limits.handshake);
        stream.async_handshake(step(&https_connection::on_handshake));
    }

    void on_handshake(error_code e)
    {
        metrics::add(e ? metrics::api_tls_failed : metrics::api_tls_ok);
        if (!e)
            wait_request();
    }

    void refuse(connections::admission why) override
    {
        using admission = connections::admission;
        if (why != admission::stopping)
            metrics::add(why == admission::too_many_from_address
                    ? metrics::api_refused_address_connections
                    : why == admission::too_many_from_network
                    ? metrics::api_refused_network_connections
                    : metrics::api_refused_connections);
    }

    // Waits for the first byte of the next request, unless a pipelined one is here already: that
    // one is read through the stream, whose completion comes in a turn of its own, so that a
    // pipeline of requests never answers one within the step of the one before it.
    void wait_request()
    {
        if (buffer.size() > 0)
            return read_head(false);
        if (stopping)
            return close(&stream, true);
        if (buffer.capacity() > 4096) // what a large request grew is not kept while idle
            buffer.shrink_to_fit();
        arm(limits.keep_alive);
        stream.async_read_some_once_readable(
            buffer.prepare(1024), step(&https_connection::on_first_bytes));
    }

    // Idle past keep-alive (timeout), stopped (operation_aborted) or left by the client, the
    // connection ends with nothing under way.
    void on_first_bytes(error_code e, std::size_t n)
    {
        if (e)
            return;
        buffer.commit(n);
        read_head(true);
    }

    // A head whole in what has just arrived (most are: a request is one record) is read within
    // this step; a part of one, or a pipelined one, through the stream.
    void read_head(bool arrived)
    {
        parser.emplace(std::piecewise_construct, std::make_tuple(),
            std::make_tuple(std::pmr::polymorphic_allocator<char>(&fields)));
        bound_request(*parser, limits.head_bytes, limits.body_bytes, extensions);
        arm(limits.head);
        if (arrived) {
            const error_code e = parse_arrived([this] { return parser->is_header_done(); });
            if (e || parser->is_header_done())
                return on_head(e, 0);
        }
        http::async_read_header(stream, buffer, *parser, step(&https_connection::on_head));
    }

    // Hands the parser what the buffer holds until `enough`; wanting more is no fault here, since
    // the stream's read that follows waits for it.
    template<typename Enough> error_code parse_arrived(Enough enough)
    {
        error_code e;
        while (buffer.size() > 0 && !enough()) {
            const std::size_t used = parser->put(buffer.data(), e);
            buffer.consume(used);
            if (e == http::error::need_more)
                return {};
            if (e || used == 0)
                break;
        }
        return e;
    }

    void on_head(error_code e, std::size_t)
    {
        if (e)
            return refuse(e);
        if (const int fault = framing_fault(parser->get()))
            return respond(refusal(fault, fault == 400 ? unparsable : "不支持该传输编码"), false);
        const auto length = parser->content_length().value_or(0);
        arm(limits.head + std::chrono::seconds(length / limits.body_rate));
        expectation();
    }

    // A client that asks before it sends its body (Expect: 100-continue) is told to go on at
    // once rather than after its own wait; an expectation we cannot meet is refused (RFC 9110).
    void expectation()
    {
        const auto &head = parser->get();
        const auto expect = head.find(http::field::expect);
        if (expect == head.end() || head.version() < 11 || parser->is_done())
            return read_body();
        if (!beast::iequals(expect->value(), "100-continue"))
            return respond(refusal(417, "不支持该期望"), false);
        static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream, asio::buffer(go_on, sizeof go_on - 1),
            step(&https_connection::on_continue_sent));
    }

    void on_continue_sent(error_code e, std::size_t)
    {
        if (!e)
            read_body();
    }

    // A body that has arrived with its head is read within this step.
    void read_body()
    {
        const error_code e = parse_arrived([this] { return parser->is_done(); });
        if (e || parser->is_done())
            return on_body(e, 0);
        http::async_read(stream, buffer, *parser, step(&https_connection::on_body));
    }

    void on_body(error_code e, std::size_t)
    {
        if (e)
            return refuse(e);
        ask();
    }

    // A request that cannot be read gets a reply saying why, where there is one to give; one
    // that ran past its deadline (timeout) or was stopped gets none.
    void refuse(error_code e)
    {
        // buffer_overflow: a chunk's size line or a trailer past what the read buffer holds.
        if (e == http::error::body_limit || e == http::error::buffer_overflow) {
            metrics::add(metrics::limit_request_body_bytes);
            return respond(refusal(413, "请求过大"), false);
        }
        if (e == http::error::header_limit)
            return respond(refusal(431, "请求头过大"), false);
        if (e.category() == http::make_error_code(http::error::bad_target).category()
            && e != http::error::end_of_stream && e != http::error::partial_message)
            return respond(refusal(400, unparsable), false);
    }

    // The request to the API. A fetch waits a moment while the replies in flight fill their
    // budget, holding nothing.
    void ask(int waited = 0)
    {
        answering = true;
        const auto &request = parser->get();
        const api_request asked { request.method_string(), origin_form(request.target()),
            request.body(), request[http::field::cookie], client, &proven, &share };
        if (waited < room_waits && api.waits_for_room(asked)) {
            if (waited == 0)
                metrics::add(metrics::limit_replying_bytes);
            const auto pause
                = std::make_shared<asio::steady_timer>(socket.get_executor(), room_wait);
            return pause->async_wait(beast::bind_front_handler(
                &https_connection::on_room_waited, self<https_connection>(), pause, waited));
        }
        try {
            api.handle(
                asked, [self = self<https_connection>(), keep = request.keep_alive()](api_reply r) {
                    self->on_answer(std::move(r), keep);
                });
        } catch (const std::exception &e) {
            // The request's own failure, answered; the connection closes, the service goes on.
            log_error(std::string("api: a request failed: ") + e.what());
            respond(refusal(500, "服务器内部错误"), false);
        }
    }

    void on_room_waited(const std::shared_ptr<asio::steady_timer> &, int waited, error_code)
    {
        ask(waited + 1);
    }

    // On whichever thread the API answered: the reply goes out on the connection's loop.
    void on_answer(api_reply reply, bool keep_alive)
    {
        asio::dispatch(socket.get_executor(),
            beast::bind_front_handler(&https_connection::respond, self<https_connection>(),
                std::move(reply), keep_alive));
    }

    // The reply in one write: a status line, its fields and the body, whose pieces up to a TLS
    // record are copied after what comes before them, and whose larger pieces (a large mail or
    // file, kept by the store) are sent from where they are, held until they have gone.
    void respond(api_reply reply, bool keep_alive)
    {
        const bool old = parser && parser->is_header_done() && parser->get().version() == 10;
        std::size_t size = 0, copied = 0;
        for (const auto &piece : reply.body) {
            size += piece->size();
            copied += piece->size() <= copied_body ? piece->size() : 0;
        }
        // A reply to HEAD is its head alone, its length that of the body it would have sent.
        if (parser && parser->is_header_done() && parser->get().method() == http::verb::head) {
            reply.body.clear();
            copied = 0;
        }
        keep = keep_alive && !stopping;
        const beast::string_view reason
            = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
        out = reply_buffers::taken();
        out.reserve(160 + reply.set_cookie.size() + reply.fields.size() + copied);
        out.append(old ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(reply.status));
        out.append(" ").append(reason.data(), reason.size());
        out.append("\r\nContent-Type: ")
            .append(reply.content_type ? reply.content_type : json_type);
        if (!reply.set_cookie.empty())
            out.append("\r\nSet-Cookie: ").append(reply.set_cookie);
        if (keep == old)
            out.append(keep ? "\r\nConnection: keep-alive" : "\r\nConnection: close");
        out.append("\r\nContent-Length: ").append(std::to_string(size));
        out.append("\r\n").append(reply.fields).append("\r\n");
        metrics::add(metrics::api_reply_bytes, size);
        cuts.clear(); // where in `out` each large piece goes
        for (const auto &piece : reply.body) {
            if (piece->size() <= copied_body)
                out.append(*piece);
            else
                cuts.push_back(out.size());
        }
        body = std::move(reply.body);
        point_into_out();
        unsent = 0;
        arm(limits.write);
        send();
    }

    // The reply as far as the socket takes it at once, and the rest once it takes more: a reply
    // that goes whole ends within this step, and the wait for the next request begins with no
    // turn of the loop (and no empty poll) between them. A write the socket did not take whole is
    // given again the same bytes, as OpenSSL requires.
    void send()
    {
        error_code e;
        while (!e && unsent < buffers.size()) {
            if (buffers[unsent].size() == 0)
                ++unsent;
            else
                buffers[unsent] += stream.write_some_now(buffers[unsent], e);
        }
        if (e != asio::error::would_block)
            return on_write(e, 0);
        stream.async_write_some(buffers[unsent], step(&https_connection::on_sent_some));
    }

    void on_sent_some(error_code e, std::size_t n)
    {
        if (e)
            return on_write(e, 0);
        buffers[unsent] += n;
        send();
    }

    // A write that ran past its deadline (timeout) ends the connection as a failed one does.
    void on_write(error_code e, std::size_t)
    {
        answering = false;
        body.clear();
        reply_buffers::give_back(std::exchange(out, {}));
        if (e)
            return;
        if (!keep)
            return close(&stream, true);
        parser.reset();
        fields.release();
        wait_request();
    }

    // The buffers to send, made once `out` is whole: none points into it while it may still grow.
    void point_into_out()
    {
        buffers.clear();
        std::size_t from = 0, cut = 0;
        for (const auto &piece : body) {
            if (piece->size() <= copied_body)
                continue;
            buffers.push_back(asio::buffer(out.data() + from, cuts[cut] - from));
            buffers.push_back(asio::buffer(*piece));
            from = cuts[cut++];
        }
        buffers.push_back(asio::buffer(out.data() + from, out.size() - from));
    }

    tls_socket stream;
    mail_api &api;
    const http_limits &limits;
    const client_info client;
    const replies_in_flight::share share; // what this client's replies in flight count against
    beast::flat_buffer buffer;
    extension_budget extensions { 0 };
    // A request's fields in one block, given back when it has been answered.
    std::pmr::monotonic_buffer_resource fields { 1024 };
    std::optional<http::request_parser<http::string_body, std::pmr::polymorphic_allocator<char>>>
        parser;
    std::string out; // the reply under way: its head, and the body's pieces that are copied
    reply_pieces body; // the reply's pieces, while they are sent
    std::vector<std::size_t> cuts; // where in `out` each large piece of `body` goes
    std::vector<asio::const_buffer> buffers; // what is sent: parts of `out`, large pieces
    std::size_t unsent = 0; // the first of `buffers` not yet sent whole
    std::string proven; // the session token this connection's requests have proven
    bool keep = false;
};
} // namespace

std::shared_ptr<connection> open_https_connection(connection::tcp::socket socket,
    std::shared_ptr<ssl::context> tls, mail_api &api, const http_limits &limits, client_info client)
{
    return std::make_shared<https_connection>(
        std::move(socket), std::move(tls), api, limits, std::move(client));
}
