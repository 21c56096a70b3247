// A map per thread from a text's address to its JSON: no lock, and each thread's copy is small.
#include "http/message_cache.h"

#include "base/json_text.h"

#include <unordered_map>

reply_pieces cached_message(const char *text)
{
    thread_local std::unordered_map<const char *, reply_pieces> made;
    auto found = made.find(text);
    if (found == made.end())
        found = made.emplace(text,
                        reply_pieces {
                            std::make_shared<const std::string>(json_text({ { "msg", text } })) })
                    .first;
    return found->second;
}
