// How a request's head frames its body, checked before the body is read.
#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <vector>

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
