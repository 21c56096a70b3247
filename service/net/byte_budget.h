// Bytes that many connections hold together, within one limit: a crowd of slow or idle clients
// would otherwise keep memory without end. Copies share one count.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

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

// Bytes of a budget held for as long as this lives: whatever ends it (a reply, an error, a
// connection gone, a stop) gives them back.
class byte_hold
{
public:
    explicit byte_hold(byte_budget budget) : budget(std::move(budget)) { }
    ~byte_hold() { release(); }
    byte_hold(const byte_hold &) = delete;
    byte_hold &operator=(const byte_hold &) = delete;

    std::size_t bytes() const { return held; }
    // Takes `more` when they fit; takes nothing and answers false when they do not.
    bool take(std::size_t more)
    {
        if (!budget.take(more))
            return false;
        held += more;
        return true;
    }
    void release() { budget.give_back(std::exchange(held, 0)); }

private:
    byte_budget budget;
    std::size_t held = 0;
};
