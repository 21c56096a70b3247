// How a request's head frames its body, checked before the body is read, and the bounds a
// request is read within.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <cstdint>
#include <vector>

// The parser keeps a head, a chunk's size line or a trailer whole in the read buffer before it
// reads it, with no bound of its own on the last two: the buffer is bounded instead, past which
// the read fails with buffer_overflow. Twice the head leaves room for pipelined bytes after one.
constexpr std::size_t read_buffer_bytes(std::size_t head_bytes)
{
    return 2 * head_bytes;
}

// Chunk extensions, of which the service reads none, count against one budget per request, as
// RFC 9112 asks a server to bound them as it bounds fields; past it the request is too large.
// The parser holds this by reference.
struct extension_budget
{
    std::size_t left;
    void operator()(
        std::uint64_t, boost::beast::string_view extensions, boost::beast::error_code &e)
    {
        if (extensions.size() > left)
            e = boost::beast::http::error::body_limit;
        else
            left -= extensions.size();
    }
};

// A request's parser bounded by our budgets: its head, its body, and its chunk extensions.
template<typename Parser>
void bound_request(
    Parser &parser, std::size_t head_bytes, std::size_t body_bytes, extension_budget &extensions)
{
    parser.header_limit(static_cast<std::uint32_t>(head_bytes));
    parser.body_limit(body_bytes);
    extensions.left = head_bytes;
    parser.on_chunk_header(extensions);
}

// What a head must settle before its body is read, as RFC 9112 has it: a body whose end its
// codings do not tell (the last one not chunked) would be read as the next request, and an
// HTTP/1.1 request names its one Host. The status to refuse it with, or 0.
template<typename Head> int framing_fault(const Head &head)
{
    namespace beast = boost::beast;
    namespace http = beast::http;
    std::vector<beast::string_view> codings;
    for (auto [at, end] = head.equal_range(http::field::transfer_encoding); at != end; ++at)
        for (const beast::string_view coding : http::token_list(at->value()))
            codings.push_back(coding);
    if (head.count(http::field::transfer_encoding) > 0
        && (codings.empty() || !beast::iequals(codings.back(), "chunked")))
        return 400;
    if (codings.size() > 1) // a coding under chunked: a form is never compressed
        return 501;
    const std::size_t hosts = head.count(http::field::host);
    return hosts > 1 || (hosts == 0 && head.version() >= 11) ? 400 : 0;
}
