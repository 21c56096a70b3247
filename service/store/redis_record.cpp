// The entry's object is the served one byte for byte whenever every text is there: the writer's
// keys come sorted, and a fetch then copies it without a parse.
#include "store/redis_record.h"

#include <string_view>

namespace {
// The bytes jemalloc gives a request of `n`: 16 apart up to 128, then four classes a doubling.
std::size_t allocated(std::size_t n)
{
    if (n <= 128)
        return (n + 15) / 16 * 16;
    std::size_t below = 128;
    while (below * 2 < n)
        below *= 2;
    const std::size_t step = below / 4;
    return (n + step - 1) / step * step;
}

// A Redis string of `n` bytes: its sds header and its end, allocated.
std::size_t redis_string(std::size_t n)
{
    const std::size_t header = n < 256 ? 3 : n < 65536 ? 5 : 9;
    return allocated(n + header + 1);
}

std::size_t leading_number(std::string_view text)
{
    std::size_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}
} // namespace

std::size_t redis_bytes(const stored_mail &mail)
{
    std::size_t bytes = mail.bytes;
    for (const kept_attachment &a : mail.attachments)
        if (a.bytes)
            bytes += redis_string(a.bytes->size()) - a.bytes->size();
    return bytes;
}

std::string redis_record(const stored_mail &mail)
{
    return std::to_string(redis_bytes(mail)) + " " + without_absent_texts(mail.json);
}

mail_ptr served_record(const std::string &entry)
{
    const std::size_t space = entry.find(' ');
    if (space == std::string::npos || space == 0)
        return nullptr;
    const std::string_view object = std::string_view(entry).substr(space + 1);
    auto mail = std::make_shared<stored_mail>();
    mail->bytes = leading_number(entry);
    if (holds_every_key(object)) {
        mail->json.assign(object);
        return mail;
    }
    const auto read = parsed_form(object); // an absent text: served as null
    if (!read)
        return nullptr;
    mail->json = stored_form(*read).json;
    return mail;
}
