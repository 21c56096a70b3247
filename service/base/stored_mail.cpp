// How a mail is counted against the byte limits.
#include "base/stored_mail.h"

namespace {
std::size_t length(const std::optional<std::string> &text)
{
    return text ? text->size() : 0;
}
} // namespace

std::size_t mail_bytes(const stored_mail &mail)
{
    constexpr std::size_t overhead = 64; // the record and the JSON keys around it
    return overhead + length(mail.subject) + length(mail.body) + length(mail.from)
        + length(mail.to);
}
