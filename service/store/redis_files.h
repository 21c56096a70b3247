// A mail's kept attachments on Redis: beside its mailbox's keys, under the same hash tag, so that
// they lapse with it, and found from their token alone by a pointer of their own (the key schema
// is in redis_store.cpp's head, the scripts in lua/).
#pragma once

#include "base/stored_mail.h"
#include "store/redis_link.h"

#include <optional>
#include <string>
#include <vector>

// Token, "<about>" and bytes of each attachment, for the delivery (lua/deliver.lua).
std::vector<std::string> file_arguments(const served_mail &mail);

// The attachment of a lookup's reply (lua/file_lookup.lua); none unless the lookup found it.
std::optional<kept_attachment> found_file(const redis_reply &reply, const std::string &token);
