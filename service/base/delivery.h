// What a recipient and a delivery come to: the stores answer in these, and SMTP replies on them.
#pragma once

#include <cstddef>

// resting: lapsed, and its last session may take it back at its next fetch (a client that slept),
// so that a sender should try again soon rather than give up.
enum class recipient_state { live, resting, unknown, unavailable };

struct delivery_report
{
    std::size_t stored = 0, lapsed = 0, too_large = 0, full = 0, unavailable = 0;
};
