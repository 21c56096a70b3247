// A mail as the service keeps and serves it: shared by the mailboxes it went to and the fetches
// that serve it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct stored_mail
{
    std::optional<std::string> subject, body, from, to; // absent headers stay absent
    std::int64_t time = 0; // arrival, seconds since 1970
};
// One mail is shared by every mailbox it was delivered to and by the fetches that serve it.
using mail_ptr = std::shared_ptr<const stored_mail>;

// The bytes a mail is counted for against the byte limits.
std::size_t mail_bytes(const stored_mail &mail);
