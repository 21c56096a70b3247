// Who is connected to one front: counts per client address, per network and in all, and a way to
// stop each.
#pragma once

#include "base/client_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class connections
{
public:
    // per_address, per_network 0: no limit of that kind.
    connections(std::size_t overall, std::size_t per_address, std::size_t per_network = 0);

    // Held by a connection while it is open; leaving is its destruction.
    class ticket
    {
    public:
        ticket() = default;
        ticket(ticket &&other) noexcept;
        ticket &operator=(ticket &&other) noexcept;
        ~ticket();

    private:
        friend class connections;
        ticket(connections *owner, std::uint64_t id) : owner(owner), id(id) { }
        connections *owner = nullptr;
        std::uint64_t id = 0;
    };

    enum class admission {
        admitted,
        too_many,
        too_many_from_address,
        too_many_from_network,
        stopping
    };
    // `stop` may be called from any thread once the service stops.
    admission admit(const client_info &client, std::function<void()> stop, ticket &out);
    // Calls every connection's stop; later admissions are refused.
    void stop_all();
    std::size_t count();

private:
    struct entry
    {
        counted_client counted; // each part empty when not counted so
        std::function<void()> stop;
    };
    void leave(std::uint64_t id);

    const std::size_t overall, per_address, per_network;
    std::mutex lock;
    bool stopping = false;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, entry> open;
    std::unordered_map<std::string, std::size_t> from, from_network;
};
