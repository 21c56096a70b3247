// Fuzz target: arbitrary bytes as the requests of one connection, read as the HTTPS connection
// reads them: each head checked for how it frames its body before the body is read.
#include "http/framing.h"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    boost::asio::const_buffer rest(data, size);
    while (rest.size() > 0) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8 << 10);
        parser.body_limit(64 << 10);
        parser.eager(false);
        boost::system::error_code e;
        std::size_t used = 0;
        while (!e && !parser.is_header_done() && rest.size() > used)
            used += parser.put(boost::asio::buffer(rest + used), e);
        if (e || !parser.is_header_done())
            return 0;
        // A refused head ends the connection: no byte after it is read as a request.
        if (framing_fault(parser.get()) != 0)
            return 0;
        parser.eager(true);
        while (!e && !parser.is_done() && rest.size() > used)
            used += parser.put(boost::asio::buffer(rest + used), e);
        if (e || !parser.is_done())
            return 0;
        // A request that reads whole says how long it was: chunked, or a length, never both.
        if (parser.chunked() && parser.content_length())
            std::abort();
        rest += used;
    }
    return 0;
}
