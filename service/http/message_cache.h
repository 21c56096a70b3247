// The service's own message texts as JSON replies, each made once on each thread: most requests
// are polls answered with the same text.
#pragma once

#include "http/fetch_reply.h"

// The body {"msg": text}; `text` is a string of static storage, by whose address it is found.
reply_pieces cached_message(const char *text);
