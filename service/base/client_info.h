// Who asks: a client's address as the per-address limits count it.
#pragma once

#include <string>

// The client's address, and whether it is one of the service's own networks, which the
// per-address limits leave alone.
struct client_info
{
    std::string address;
    bool own = false;
};
