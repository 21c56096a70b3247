// What every store shares: the domain, the rule for user names, and how a mail is counted.
#include "mail_store.h"

#include <algorithm>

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

mail_store::mail_store(std::string domain) : mail_domain(lower(std::move(domain))) { }

bool mail_store::valid_name(const std::string &name)
{
    const auto allowed = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-';
    };
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), allowed);
}

std::string mail_store::lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}
