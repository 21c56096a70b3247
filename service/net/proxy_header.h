// The PROXY protocol header (versions 1 and 2) that a TCP proxy sends before the client's bytes,
// naming the client it carries; read only from the proxies the operator lists.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>

struct proxy_header
{
    enum class state { incomplete, invalid, whole } read = state::incomplete;
    // Whole: the header's length. Incomplete: how many bytes must be read before more is known,
    // never past the header's end.
    std::size_t length = 0;
    // The client; none for a proxy's own connection (LOCAL, UNKNOWN), which counts as the proxy.
    std::optional<boost::asio::ip::address> client;
};

// What the first `size` bytes of a connection hold; `size` may be less than a whole header.
proxy_header read_proxy_header(const unsigned char *bytes, std::size_t size);

// The longest header of either version that carries TCP over IPv4 or IPv6, TLVs included.
constexpr std::size_t max_proxy_header = 16 + 216;
