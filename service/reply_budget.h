// What a fetch reply serves of a mailbox, so that the program can always read the reply.
#pragma once

#include "mail_store.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <vector>

struct reply_limits
{
    std::size_t reply_bytes = 4 << 20; // the whole JSON reply; half of what the program reads
    std::size_t body_bytes = 1 << 20; // one mail's body
};

// The `data` array of a fetch reply for these mails, oldest first as they arrived.
nlohmann::json mails_within_budget(const std::vector<mail_ptr> &mails, const reply_limits &limits);
