// A mail's kept attachments on Redis: beside its mailbox's keys, under the same hash tag, so that
// they lapse with it and are counted with it. A token names its mailbox: its first digits are the
// mailbox's handle, the rest random, so that the address is found from the token by one key per
// mailbox rather than a pointer per file (the key schema is in redis_keys.h, the scripts in lua/).
#pragma once

#include "base/stored_mail.h"
#include "store/redis_link.h"

#include <optional>
#include <string>
#include <vector>

// Hex digits of a token that name its mailbox: 96 bits of a digest of the address, so that one
// address cannot be made to share another's handle; the other 160 bits stay random.
constexpr std::size_t handle_digits = 24;
std::string mailbox_handle(const std::string &address);
std::string handle_of(const std::string &token);

// A mail as one mailbox keeps it: its list entry and its files' arguments (lua/deliver.lua), each
// token carrying the mailbox's handle, in the links of the entry too.
struct mailbox_copy
{
    std::string entry;
    std::vector<std::string> files; // token, "{name,type}" and bytes of each attachment
};
mailbox_copy copy_for(const std::string &address, const stored_mail &mail, std::string entry);

// The attachment of a lookup's reply (lua/file_lookup.lua); none unless the lookup found it.
std::optional<kept_attachment> found_file(const redis_reply &reply, const std::string &token);
