// Both versions of the header: version 1 is one text line of at most 107 bytes, version 2 a
// 16-byte head whose length says how much follows.
#include "net/proxy_header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace ip = boost::asio::ip;

namespace {
const unsigned char v2_signature[12]
    = { 0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a };
constexpr std::size_t v1_longest = 107;

// Whether `bytes` could still begin `prefix`, or begin with it.
bool begins(const unsigned char *bytes, std::size_t size, const void *prefix, std::size_t length)
{
    return std::memcmp(bytes, prefix, std::min(size, length)) == 0;
}

proxy_header invalid()
{
    return { proxy_header::state::invalid, 0, std::nullopt };
}

// An address of the line's family, written plainly (no IPv6 zone).
std::optional<ip::address> v1_address(std::string_view word, bool v4)
{
    boost::system::error_code bad;
    const ip::address address = ip::make_address(std::string(word), bad);
    if (bad || address.is_v4() != v4 || word.find('%') != std::string_view::npos)
        return std::nullopt;
    return address;
}

// A port: 0 to 65535 in decimal, without a sign or a leading zero.
bool v1_port(std::string_view word)
{
    if (word.empty() || word.size() > 5 || (word[0] == '0' && word.size() > 1)
        || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return std::stoul(std::string(word)) <= 65535;
}

// After "PROXY ": "TCP4 192.0.2.1 198.51.100.1 56324 443", or "UNKNOWN" and anything.
proxy_header version_1(std::string_view text, std::size_t length)
{
    std::array<std::string_view, 5> word;
    std::size_t words = 0;
    while (!text.empty() && words < word.size()) {
        const std::size_t space = std::min(text.find(' '), text.size());
        word[words++] = text.substr(0, space);
        text.remove_prefix(std::min(space + 1, text.size()));
    }
    if (words >= 1 && word[0] == "UNKNOWN")
        return { proxy_header::state::whole, length, std::nullopt };
    if (words != 5 || !text.empty() || (word[0] != "TCP4" && word[0] != "TCP6"))
        return invalid();
    const std::optional<ip::address> client = v1_address(word[1], word[0] == "TCP4"),
                                     proxy = v1_address(word[2], word[0] == "TCP4");
    if (!client || !proxy || !v1_port(word[3]) || !v1_port(word[4]))
        return invalid();
    return { proxy_header::state::whole, length, client };
}

proxy_header version_2(const unsigned char *bytes, std::size_t size)
{
    const std::size_t length = 16 + (std::size_t(bytes[14]) << 8 | bytes[15]);
    if (length > max_proxy_header || (bytes[12] >> 4) != 2)
        return invalid();
    if (size < length)
        return { proxy_header::state::incomplete, length, std::nullopt };
    const unsigned command = bytes[12] & 0x0f, family = bytes[13];
    if (command == 0) // LOCAL: the proxy's own connection, a health check
        return { proxy_header::state::whole, length, std::nullopt };
    if (command != 1)
        return invalid();
    const unsigned char *at = bytes + 16;
    if (family == 0x11 && length >= 16 + 12) { // TCP over IPv4
        ip::address_v4::bytes_type v4;
        std::copy(at, at + 4, v4.begin());
        return { proxy_header::state::whole, length, ip::address(ip::make_address_v4(v4)) };
    }
    if (family == 0x21 && length >= 16 + 36) { // TCP over IPv6
        ip::address_v6::bytes_type v6;
        std::copy(at, at + 16, v6.begin());
        return { proxy_header::state::whole, length, ip::address(ip::make_address_v6(v6)) };
    }
    if (family == 0x00) // UNSPEC: as LOCAL
        return { proxy_header::state::whole, length, std::nullopt };
    return invalid();
}
} // namespace

proxy_header read_proxy_header(const unsigned char *bytes, std::size_t size)
{
    if (begins(bytes, size, v2_signature, sizeof v2_signature))
        return size < 16 ? proxy_header { proxy_header::state::incomplete, 16, std::nullopt }
                         : version_2(bytes, size);
    if (!begins(bytes, size, "PROXY ", 6))
        return invalid();
    const auto *text = reinterpret_cast<const char *>(bytes);
    const std::string_view line(text, std::min(size, v1_longest));
    const std::size_t end = line.find("\r\n");
    if (end == std::string_view::npos)
        return size >= v1_longest
            ? invalid()
            : proxy_header { proxy_header::state::incomplete, size + 1, std::nullopt };
    return version_1(line.substr(6, end - 6), end + 2);
}
