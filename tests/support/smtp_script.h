// Drives an SMTP session as the SMTP front does, from bytes alone: command lines, then the message
// after a 354 through the data reader; for tests and the fuzz target, without a socket.
#pragma once

#include "smtp/smtp_conversation.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every reply, in order; the store must answer at once (the memory store does).
inline std::vector<std::string> smtp_script(
    smtp_conversation &session, std::string_view bytes, std::size_t max_message = 10 << 20)
{
    std::vector<std::string> replies;
    bool closed = false;
    const auto keep = [&](smtp_conversation::reply r) {
        replies.push_back(r.text);
        closed = closed || r.close;
    };
    std::optional<data_reader> data;
    while (!bytes.empty() && !closed) {
        if (data) {
            bytes.remove_prefix(data->feed(bytes));
            if (!data->done())
                break;
            session.message(data->take(), data->result(), keep);
            data.reset();
            continue;
        }
        const std::size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        session.command(line, keep);
        if (session.reading_data())
            data.emplace(max_message);
    }
    return replies;
}
