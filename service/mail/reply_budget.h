// What a fetch reply serves of one mail at most, so that the program can always read the reply.
#pragma once

#include "base/stored_mail.h"

#include <cstddef>
#include <optional>

// Sizes as the reply is dumped, escaping included. reply_bytes should leave room for one whole
// mail (body_bytes + 3 header_bytes + 1 KiB); a smaller budget cuts the newest mail's body further.
struct reply_limits
{
    std::size_t reply_bytes = 4 << 20; // the whole JSON reply; half of what the program reads
    std::size_t body_bytes = 1 << 20; // one mail's body
    std::size_t header_bytes = 64 << 10; // one mail's subject, sender or recipient
};

// The mail as a fetch serves it at most: body and headers cut to their limits, with their notes.
// `body_size`, when given, is the body's size as dumped, which then need not be measured.
parsed_mail served_form(
    parsed_mail mail, const reply_limits &limits, std::optional<std::size_t> body_size = {});
