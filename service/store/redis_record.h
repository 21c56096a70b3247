// A mail as a mailbox's list in Redis keeps it: "<bytes> <object>", the bytes it counts for, a
// space, and its object in a fetch reply with any absent text left out, as releases before this
// one wrote and read it, so that processes of both may share a store.
#pragma once

#include "base/stored_mail.h"

#include <string>

// The list entry for a mail.
std::string redis_record(const served_mail &mail);
// The mail of a list entry, served as it is unless a text is absent; null for an entry that is no
// mail.
mail_ptr served_record(const std::string &entry);
