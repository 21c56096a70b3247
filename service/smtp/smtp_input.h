// What an SMTP client sends, cut into command lines and messages as the connection reads it.
#pragma once

#include "smtp/data_reader.h"

#include <optional>
#include <string>
#include <string_view>

// Command lines end at LF, a CR before it dropped; a line longer than the longest command is
// answered as one piece however it comes, and what it held is not kept meanwhile. After a 354 the
// bytes are a message up to <CR><LF>.<CR><LF>.
class smtp_input
{
public:
    explicit smtp_input(std::size_t max_line) : max_line(max_line) { }

    // Where the connection reads to: bytes go at its end.
    std::string &bytes() { return in; }

    enum class kind { more, command, overlong, message };
    struct piece
    {
        kind what = kind::more; // more: nothing whole yet, read again
        std::string_view line; // a command, valid until the next call
        std::string message;
        data_reader::outcome how = data_reader::outcome::whole;
    };
    // The next whole piece, taken out of the bytes.
    piece next();

    // After a 354: the next bytes are a message of at most `max_bytes`.
    void expect_message(std::size_t max_bytes) { data.emplace(max_bytes); }
    bool in_message() const { return data.has_value(); }
    std::size_t message_bytes() const { return data ? data->size() : 0; }
    // The message under way keeps nothing more: there is no room for it.
    void drop_message()
    {
        if (data)
            data->drop();
    }
    // After STARTTLS nothing sent before the handshake is read (RFC 3207).
    void clear() { in.clear(); }

private:
    const std::size_t max_line;
    std::string in, line;
    std::optional<data_reader> data;
    bool overlong = false; // the bytes dropped so far were of a line too long
};
