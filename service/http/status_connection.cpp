// One request and its reply a connection: a scrape a second is all that comes this way.
#include "http/status_connection.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

namespace {
constexpr std::chrono::seconds patience { 10 };

class status_connection final : public connection
{
public:
    status_connection(tcp::socket socket, const status_routes &routes)
        : connection(std::move(socket)), routes(routes)
    {
    }

private:
    void begin() override
    {
        arm(patience);
        parser.header_limit(4096);
        parser.body_limit(0);
        http::async_read(
            socket, buffer, parser, [self = self<status_connection>()](error_code e, std::size_t) {
                if (e)
                    return self->close(nullptr, false);
                self->route();
            });
    }

    void refuse(connections::admission) override { }

    void route()
    {
        const auto &request = parser.get();
        if (request.method() != http::verb::get)
            return respond({ 405, "text/plain; charset=utf-8", "GET only\n" });
        answering = true;
        const std::string target(request.target());
        routes(
            target.substr(0, target.find('?')), [self = self<status_connection>()](status_reply r) {
                asio::dispatch(self->socket.get_executor(),
                    [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
            });
    }

    void respond(status_reply r)
    {
        answering = false;
        reply.result(static_cast<unsigned>(r.status));
        reply.set(http::field::content_type, r.content_type);
        reply.set(http::field::cache_control, "no-store");
        reply.body() = std::move(r.body);
        reply.keep_alive(false);
        reply.prepare_payload();
        arm(patience);
        http::async_write(
            socket, reply, [self = self<status_connection>()](error_code, std::size_t) {
                self->close(nullptr, false);
            });
    }

    const status_routes &routes;
    boost::beast::flat_buffer buffer { 8192 };
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> reply;
};
} // namespace

std::shared_ptr<connection> open_status_connection(
    connection::tcp::socket socket, const status_routes &routes)
{
    return std::make_shared<status_connection>(std::move(socket), routes);
}
