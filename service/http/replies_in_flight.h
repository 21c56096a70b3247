// The fetch replies made and not yet sent, all connections together, within one budget: a client
// that reads nothing keeps its reply until the write deadline, and a crowd of them would keep
// memory without end.
#pragma once

#include "net/byte_budget.h"

#include <cstddef>
#include <memory>

class replies_in_flight
{
public:
    explicit replies_in_flight(std::size_t limit) : budget(limit) { }

    // Whether a reply of up to `most` bytes would find room now.
    bool room_for(std::size_t most) const { return budget.room_for(most); }
    // Room for a reply of up to `most` bytes while it is made; false when there is none.
    bool reserve(std::size_t most) { return budget.take(most); }
    // The reply made within a reservation of `most`: from now on it counts its bytes (its pieces
    // shared with the store's mails too, which it keeps alive), for as long as anyone holds it,
    // the budget's owner gone or not.
    template<typename Pieces> Pieces hold(Pieces pieces, std::size_t most)
    {
        std::size_t held = 0;
        for (const auto &piece : pieces)
            held += piece->size();
        budget.add(held); // before the reservation leaves: the count never dips below the truth
        budget.give_back(most);
        const auto first = pieces.front();
        pieces.front() = { first.get(),
            [first, budget = budget, held](const void *) mutable { budget.give_back(held); } };
        return pieces;
    }

    // A reservation that made no reply.
    void release(std::size_t most) { budget.give_back(most); }

private:
    byte_budget budget;
};
