// The reading of a received message: decoded subject, sender, recipient and an HTML body, as a
// careful mail reader shows them and a fetch serves them.
#pragma once

#include "base/stored_mail.h"
#include "mail/reply_budget.h"

#include <string>

// Subject and addresses as UTF-8 with every RFC 2047 word kept, the body as mail_body.h makes it,
// all within the limits as served_form leaves them; charsets as charset.h reads them. Absent
// headers stay absent. The reading is bounded as it is made: its peak memory is a small multiple
// of the message's size, whatever the message holds.
parsed_mail read_mail(const std::string &message, const reply_limits &limits);
