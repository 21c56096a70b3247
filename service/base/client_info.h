// Who asks: a client's address and network as the per-address and per-network limits count them.
#pragma once

#include <string>

// What the per-address and per-network limits count a client by: its address (or the prefix it
// is counted as) and its network; an empty one is not counted.
struct counted_client
{
    std::string address, network {};
    bool operator==(const counted_client &other) const
    {
        return address == other.address && network == other.network;
    }
};

// The client's address, whether it is one of the service's own networks, which the per-address
// and per-network limits leave alone, and its network (a /24 or a /48, say); no network: not
// counted per network.
struct client_info
{
    std::string address;
    bool own = false;
    std::string network {};

    // Nothing for one of our own networks.
    counted_client counted() const
    {
        return own ? counted_client {} : counted_client { address, network };
    }
};
