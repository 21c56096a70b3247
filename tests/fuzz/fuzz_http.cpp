// Fuzz target: arbitrary bytes as the requests of one connection, read as the HTTPS connection
// reads them: the parser bounded as it bounds it, the bytes in a buffer of its size, each head
// checked for how it frames its body before the body is read. Nothing may throw.
#include "http/framing.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace http = boost::beast::http;

namespace {
constexpr std::size_t head_bytes = 8 << 10, body_bytes = 64 << 10;

// Feeds the parser as a bounded read buffer would: at most that much unread at once, and a
// buffer that is full with nothing taken is the end of the connection.
template<typename Done>
bool feed(
    http::request_parser<http::string_body> &parser, boost::asio::const_buffer &rest, Done done)
{
    boost::system::error_code e;
    while (!done()) {
        const std::size_t window = std::min(rest.size(), read_buffer_bytes(head_bytes));
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), window), e);
        if (e && e != http::error::need_more)
            return false;
        if (used == 0) // the input has ended, or the buffer is full and holds no whole piece
            return false;
        rest += used;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    boost::asio::const_buffer rest(data, size);
    while (rest.size() > 0) {
        http::request_parser<http::string_body> parser;
        extension_budget extensions { 0 };
        bound_request(parser, head_bytes, body_bytes, extensions);
        parser.eager(false);
        if (!feed(parser, rest, [&] { return parser.is_header_done(); }))
            return 0;
        // A refused head ends the connection: no byte after it is read as a request.
        if (framing_fault(parser.get()) != 0)
            return 0;
        parser.eager(true);
        if (!feed(parser, rest, [&] { return parser.is_done(); }))
            return 0;
        // A request that reads whole says how long it was: chunked, or a length, never both.
        if (parser.chunked() && parser.content_length())
            std::abort();
    }
    return 0;
}
