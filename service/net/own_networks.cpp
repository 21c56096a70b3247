// CIDR blocks matched the way the kernel routes: an IPv4-mapped IPv6 peer counts as IPv4, for the
// own networks and for the networks by which the per-address limits count.
#include "net/own_networks.h"

#include <stdexcept>

namespace ip = boost::asio::ip;

namespace {
ip::address unmapped(ip::address address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// The address itself for a whole prefix, else its network in CIDR form.
std::string within(ip::address address, unsigned v4_bits, unsigned v6_bits)
{
    address = unmapped(address);
    if (address.is_v4())
        return v4_bits == 32 ? address.to_string()
                             : ip::network_v4(address.to_v4(), v4_bits).canonical().to_string();
    return v6_bits == 128 ? address.to_string()
                          : ip::network_v6(address.to_v6(), v6_bits).canonical().to_string();
}
} // namespace

own_networks::own_networks(
    std::string_view list, unsigned v4_bits, unsigned v6_bits, unsigned v4_net, unsigned v6_net)
    : v4_prefix(v4_bits), v6_prefix(v6_bits), v4_network(v4_net), v6_network(v6_net)
{
    for (const unsigned v4_length : { v4_prefix, v4_network })
        for (const unsigned v6_length : { v6_prefix, v6_network })
            if (v4_length == 0 || v4_length > 32 || v6_length == 0 || v6_length > 128)
                throw std::invalid_argument(
                    "prefix lengths are 1 to 32 for IPv4, 1 to 128 for IPv6");
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string_view::npos)
            end = list.size();
        const std::string block(list.substr(at, end - at));
        boost::system::error_code bad;
        if (block.find(':') == std::string::npos)
            v4.push_back(ip::make_network_v4(block, bad));
        else
            v6.push_back(ip::make_network_v6(block, bad));
        if (bad)
            throw std::invalid_argument("not a network in CIDR form: " + block);
        at = end + 1;
    }
}

bool own_networks::contains(ip::address address) const
{
    address = unmapped(address);
    if (address.is_v4()) {
        for (const ip::network_v4 &n : v4)
            if (ip::network_v4(address.to_v4(), n.prefix_length()).canonical() == n.canonical())
                return true;
        return false;
    }
    for (const ip::network_v6 &n : v6)
        if (ip::network_v6(address.to_v6(), n.prefix_length()).canonical() == n.canonical())
            return true;
    return false;
}

client_info own_networks::client_for(ip::address address) const
{
    return { counted_as(address), contains(address), network_of(address) };
}

std::string own_networks::counted_as(ip::address address) const
{
    return within(address, v4_prefix, v6_prefix);
}

std::string own_networks::network_of(ip::address address) const
{
    return within(address, v4_network, v6_network);
}
