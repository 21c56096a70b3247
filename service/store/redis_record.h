// A mail as a mailbox's list in Redis keeps it: "<bytes> <object>", the bytes it counts for, a
// space, and its object in a fetch reply with any absent text left out, as releases before this
// one wrote and read it, so that processes of both may share a store.
#pragma once

#include "base/stored_mail.h"

#include <string>

// What a mail counts for on Redis: its bytes, and what Redis's allocator rounds its files up to
// (jemalloc's size classes, up to a quarter more), so that what Redis holds stays within the
// byte limits whatever the files' sizes.
std::size_t redis_bytes(const stored_mail &mail);
// The list entry for a mail, counted as redis_bytes says.
std::string redis_record(const stored_mail &mail);
// The mail of a list entry, served as it is unless a text is absent; null for an entry that is no
// mail.
mail_ptr served_record(const std::string &entry);
