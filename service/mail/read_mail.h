// The reading of a received message: decoded subject, sender, recipient and an HTML body, as a
// careful mail reader shows them and a fetch serves them.
#pragma once

#include "base/stored_mail.h"
#include "mail/reply_budget.h"

#include <cstddef>
#include <string>

// What is read of one mail at most, and what of it is kept beside its served form.
struct read_limits
{
    std::size_t mime_parts = 1000; // parts read; the rest is cut, as a long body is
    std::size_t header_fields = 10000; // header fields read, all its parts' together
    // Attachment bytes kept, decoded, to be served by their links; 0 keeps none.
    std::size_t attachment_bytes = 10 << 20;
    // What a kept attachment's link begins with, its token after it: the path that the service
    // serves the bytes under, which the reading does not know.
    std::string attachment_path;
};

// Subject and addresses as UTF-8 with every RFC 2047 word kept, the body as mail_body.h makes it,
// all within `served` as served_form leaves them; charsets as charset.h reads them. Absent
// headers stay absent. The reading is bounded as it is made: its peak memory is a small multiple
// of the message's size, whatever the message holds.
parsed_mail read_mail(
    const std::string &message, const read_limits &reading, const reply_limits &served);
