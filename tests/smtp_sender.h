// Sends one message, byte for byte, over a plain SMTP conversation with the service on loopback.
#pragma once

#include "support/loopback.h"

#include <string>

// The message's lines go out ending in CRLF and dot-stuffed; any other byte, NUL included, as it
// is. Returns the reply code to the end of DATA (250 when stored), or 0 when the talk broke off.
inline int send_over_smtp(int port, const std::string &recipient, const std::string &message)
{
    const int fd = connect_loopback(port, 10);
    if (fd < 0)
        return 0;
    std::string pending;
    const auto reply = [&]() { // the code of the next complete reply, multi-line ones whole
        for (;;) {
            const std::size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == '-')
                    continue;
                return line.size() >= 3 ? std::stoi(line.substr(0, 3)) : 0;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return 0;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
    };
    const auto say = [&](const std::string &text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    };
    int code = reply() == 220 && say("EHLO test\r\n") && reply() == 250
            && say("MAIL FROM:<sender@example.com>\r\n") && reply() == 250
            && say("RCPT TO:<" + recipient + ">\r\n") && reply() == 250 && say("DATA\r\n")
            && reply() == 354
        ? 1
        : 0;
    if (code) {
        std::string data;
        data.reserve(message.size() + message.size() / 16 + 8);
        std::size_t at = 0;
        while (at < message.size()) {
            std::size_t end = message.find('\n', at);
            std::string line = message.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? message.size() : end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty() && line.front() == '.')
                data += '.';
            data += line + "\r\n";
        }
        code = say(data + ".\r\n") ? reply() : 0;
        say("QUIT\r\n");
    }
    ::close(fd);
    return code;
}
