// The fetch replies made and not yet sent, all connections together, within one budget: a client
// that reads nothing keeps its reply until the write deadline, and a crowd of them would keep
// memory without end.
#pragma once

#include "net/byte_budget.h"

#include <cstddef>
#include <memory>
#include <string>

class replies_in_flight
{
public:
    explicit replies_in_flight(std::size_t limit) : budget(limit) { }

    // Whether a reply of up to `most` bytes would find room now.
    bool room_for(std::size_t most) const { return budget.room_for(most); }
    // Room for a reply of up to `most` bytes while it is made; false when there is none.
    bool reserve(std::size_t most) { return budget.take(most); }
    // The reply made within a reservation of `most`: from now on it counts what it holds, for as
    // long as anyone holds it, the budget's owner gone or not.
    std::shared_ptr<const std::string> hold(std::string body, std::size_t most)
    {
        const std::size_t held = body.capacity();
        budget.add(held); // before the reservation leaves: the count never dips below the truth
        budget.give_back(most);
        return { new std::string(std::move(body)),
            [budget = budget, held](const std::string *b) mutable {
                budget.give_back(held);
                delete b;
            } };
    }

private:
    byte_budget budget;
};
