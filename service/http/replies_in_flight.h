// The fetch replies made and not yet sent, all connections together, within one budget: a client
// that reads nothing keeps its reply until the write deadline, and a crowd of them would keep
// memory without end.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

class replies_in_flight
{
public:
    explicit replies_in_flight(std::size_t limit) : limit(limit) { }

    // Whether a reply of up to `most` bytes would find room now.
    bool room_for(std::size_t most) const { return *used + most <= limit; }
    // Room for a reply of up to `most` bytes while it is made; false when there is none.
    bool reserve(std::size_t most)
    {
        if ((*used += most) <= limit)
            return true;
        *used -= most;
        return false;
    }
    // The reply made within a reservation of `most`: from now on it counts what it holds, for as
    // long as anyone holds it, the budget's owner gone or not.
    std::shared_ptr<const std::string> hold(std::string body, std::size_t most)
    {
        const std::size_t held = body.capacity();
        *used += held; // before the reservation leaves: the count never dips below the truth
        *used -= most;
        return { new std::string(std::move(body)), [used = used, held](const std::string *b) {
                    *used -= held;
                    delete b;
                } };
    }

    // A reservation that made no reply.
    void release(std::size_t most) { *used -= most; }
    // A body held elsewhere too (a store's attachment), counted in the same way while a reply
    // holds it.
    std::shared_ptr<const std::string> hold(
        std::shared_ptr<const std::string> body, std::size_t most)
    {
        const std::size_t held = body->size();
        *used += held;
        *used -= most;
        const std::string *shown = body.get();
        return { shown, [used = used, held, body = std::move(body)](const std::string *) mutable {
                    *used -= held;
                    body.reset();
                } };
    }

private:
    const std::size_t limit;
    const std::shared_ptr<std::atomic<std::size_t>> used
        = std::make_shared<std::atomic<std::size_t>>(0);
};
