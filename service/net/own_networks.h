// The service's own networks, and the client of an accepted connection as the limits see it.
#pragma once

#include "base/client_info.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>
#include <vector>

// The service's own networks, which per-address limits leave alone, as an MTA exempts its own.
class own_networks
{
public:
    // A comma-separated list of CIDR blocks; throws std::invalid_argument naming a bad one.
    // Per-address limits count a client by its network of `v4_prefix` or `v6_prefix` bits: one
    // host is commonly given a whole IPv6 /64. Per-network limits count it by its network of
    // `v4_network` or `v6_network` bits: a provider's customer or site holds a /24 or a /48.
    explicit own_networks(std::string_view list = "127.0.0.0/8,::1/128", unsigned v4_prefix = 32,
        unsigned v6_prefix = 64, unsigned v4_network = 24, unsigned v6_network = 48);
    bool contains(boost::asio::ip::address address) const;
    // The address as the per-address limits count it: itself, or its network in CIDR form.
    std::string counted_as(boost::asio::ip::address address) const;
    // Its network as the per-network limits count it, in CIDR form.
    std::string network_of(boost::asio::ip::address address) const;
    // A client at this address as the limits see it.
    client_info client_for(boost::asio::ip::address address) const;

private:
    std::vector<boost::asio::ip::network_v4> v4;
    std::vector<boost::asio::ip::network_v6> v6;
    unsigned v4_prefix, v6_prefix, v4_network, v6_network;
};
