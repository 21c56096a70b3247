// Who asks: a client's address and network as the per-address and per-network limits count them.
#pragma once

#include <string>

// The client's address, whether it is one of the service's own networks, which the per-address
// and per-network limits leave alone, and its network (a /24 or a /48, say); no network: not
// counted per network.
struct client_info
{
    std::string address;
    bool own = false;
    std::string network {};
};
