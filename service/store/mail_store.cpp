// What every store shares: the domain and the rule for user names.
#include "store/mail_store.h"

#include "base/ascii.h"

#include <algorithm>

mail_store::mail_store(std::string domain) : mail_domain(ascii_lower(std::move(domain))) { }

bool mail_store::valid_name(const std::string &name)
{
    const auto allowed = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-';
    };
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), allowed);
}
