// Drives an SMTP session as the SMTP connection does, from bytes alone, through the connection's
// own framing; for tests and the fuzz target, without a socket.
#pragma once

#include "smtp/smtp_conversation.h"
#include "smtp/smtp_input.h"

#include <string>
#include <string_view>
#include <vector>

// Every reply, in order; the store must answer at once (the memory store does). The bytes come
// `chunk` at a time, as reads would cut them.
inline std::vector<std::string> smtp_script(smtp_conversation &session, std::string_view bytes,
    std::size_t max_message = 10 << 20, std::size_t chunk = std::string_view::npos)
{
    std::vector<std::string> replies;
    bool closed = false;
    const auto keep = [&](smtp_conversation::reply r) {
        replies.push_back(r.text);
        closed = closed || r.close;
    };
    smtp_input input(smtp_conversation::max_command);
    for (std::size_t at = 0; at < bytes.size() && !closed; at += chunk) {
        input.bytes().append(bytes.substr(at, chunk));
        while (!closed) {
            smtp_input::piece piece = input.next();
            if (piece.what == smtp_input::kind::more)
                break;
            if (piece.what == smtp_input::kind::message)
                session.message(std::move(piece.message), piece.how, keep);
            else if (piece.what == smtp_input::kind::overlong)
                session.overlong_line(keep);
            else
                session.command(piece.line, keep);
            if (session.reading_data() && !input.in_message())
                input.expect_message(max_message);
        }
    }
    return replies;
}
