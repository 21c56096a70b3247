// A mail's kept attachments on Redis: beside its mailbox's keys, under the same hash tag, so that
// they lapse with it, and found from their token alone by a pointer of their own (the key schema
// is in redis_store.cpp's head).
#pragma once

#include "base/stored_mail.h"
#include "store/redis_link.h"

#include <optional>
#include <string>
#include <vector>

// lapse:{ADDRESS}:files, and lapse:{file:TOKEN}.
std::string files_key(const std::string &address);
std::string pointer_key(const std::string &token);

// The delivery script made from the body of one that stores the mail alone: the same delivery,
// then, once it has stored the mail, the files of the mails it dropped deleted and the mail's own
// written, in the same script. Its KEYS[4] is the files key; its arguments after ARGV[10] are
// what file_arguments gives.
std::string delivery_keeping_files(const std::string &delivery_body);
// Token, "<about>" and bytes of each attachment, for the delivery.
std::vector<std::string> file_arguments(const served_mail &mail);

// KEYS: box, mails, files. ARGV[2..3]: how long a renewal keeps a mailbox (ms), the token. After
// the test clock's prelude.
extern const char file_lookup_body[];
// The attachment of a lookup's reply; none unless the lookup found it.
std::optional<kept_attachment> found_file(const redis_reply &reply, const std::string &token);

// KEYS: box, files. The files lapse when the box does; the reply lists their tokens, whose
// pointers are then renewed too.
extern const char files_renewal_lua[];
// KEYS: a pointer. ARGV[2..3]: how long it is kept at least (ms), and an address it leads to, or
// none when only renewed.
extern const char pointer_lua[];
