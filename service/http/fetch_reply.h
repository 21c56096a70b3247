// The reply to a fetch that found mail: as many of the newest mails as the reply's budget holds,
// their stored objects joined as they are, so that a fetch escapes nothing.
#pragma once

#include "base/stored_mail.h"
#include "mail/reply_budget.h"

#include <memory>
#include <string>
#include <vector>

// A reply as the pieces it is sent from: the stored objects themselves, shared, so that a fetch
// copies no mail until the TLS layer encrypts it.
using reply_pieces = std::vector<std::shared_ptr<const std::string>>;
std::size_t size_of(const reply_pieces &pieces);
std::string joined(const reply_pieces &pieces);

// {"data":[…],"msg":"获取邮件成功"} for these mails (oldest first), within limits.reply_bytes:
// when they cannot all be served, the newest are, the newest saying how many older ones were left
// out; a budget too small for one whole mail cuts the newest's body further.
reply_pieces fetch_reply(std::vector<mail_ptr> mails, const reply_limits &limits);
