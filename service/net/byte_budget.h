// Bytes that many connections hold together, within one limit: a crowd of slow or idle clients
// would otherwise keep memory without end. Copies share one count.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

class byte_budget
{
public:
    explicit byte_budget(std::size_t limit) : most(limit) { }

    std::size_t limit() const { return most; }
    // Whether `bytes` more would fit now.
    bool room_for(std::size_t bytes) const { return *used + bytes <= most; }
    // Takes `bytes` when they fit; takes nothing and answers false when they do not.
    bool take(std::size_t bytes)
    {
        if ((*used += bytes) <= most)
            return true;
        *used -= bytes;
        return false;
    }
    // Counts `bytes` that are held whether they fit or not.
    void add(std::size_t bytes) { *used += bytes; }
    void give_back(std::size_t bytes) { *used -= bytes; }

private:
    std::size_t most;
    std::shared_ptr<std::atomic<std::size_t>> used = std::make_shared<std::atomic<std::size_t>>(0);
};
