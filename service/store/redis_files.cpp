// A mailbox's own copy of a mail with files, and the lookup's answers; lua/deliver.lua says how a
// mail's ordinal tells whether its files are still served, whoever dropped the mail (a process of
// the release before, which keeps no files, too).
#include "store/redis_files.h"

#include "base/ascii.h"
#include "base/json_text.h"

#include <openssl/sha.h>

#include <unordered_set>

using nlohmann::json;

namespace {
bool lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Each of the tokens where it stands alone in the entry (a link's), its handle put in place: one
// pass, whatever the number of tokens.
void own_links(std::string &entry, const std::unordered_set<std::string_view> &tokens,
    const std::string &handle)
{
    for (std::size_t at = 0; at < entry.size();) {
        std::size_t end = at;
        while (end < entry.size() && lower_hex(entry[end]))
            ++end;
        if (end - at == 64 && tokens.count(std::string_view(entry).substr(at, 64)))
            entry.replace(at, handle.size(), handle);
        at = end + 1;
    }
}
} // namespace

std::string mailbox_handle(const std::string &address)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(address.data()), address.size(), digest);
    return hex_text(digest, handle_digits / 2);
}

std::string handle_of(const std::string &token)
{
    return token.substr(0, handle_digits);
}

mailbox_copy copy_for(const std::string &address, const stored_mail &mail, std::string entry)
{
    const std::string handle = mailbox_handle(address);
    std::unordered_set<std::string_view> tokens;
    mailbox_copy copy;
    for (const kept_attachment &a : mail.attachments) {
        tokens.insert(a.token);
        copy.files.push_back(handle + a.token.substr(handle_digits));
        copy.files.push_back(json_text({ { "name", a.name }, { "type", a.type } }));
        copy.files.push_back(a.bytes ? *a.bytes : std::string());
    }
    own_links(entry, tokens, handle);
    copy.entry = std::move(entry);
    return copy;
}

std::optional<kept_attachment> found_file(const redis_reply &reply, const std::string &token)
{
    if (reply.type != redis_reply::array || reply.items.size() != 3
        || reply.items[0].string != "found")
        return std::nullopt;
    const json about = json::parse(reply.items[1].string, nullptr, false);
    if (!about.is_object() || !about.value("name", json()).is_string()
        || !about.value("type", json()).is_string())
        return std::nullopt;
    return kept_attachment { token, about["name"].get<std::string>(),
        about["type"].get<std::string>(),
        std::make_shared<const std::string>(reply.items[2].string) };
}
