// The tests' and benchmarks' one SMTP client: a loopback connection to the service that sends
// bytes as it is given them and reads the service's replies whole, as a sending server does.
#pragma once

#include "support/loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

class smtp_client
{
public:
    // Reads wait `patience_s` seconds at most.
    explicit smtp_client(int port, int patience_s = 5) : socket(connect_loopback(port, patience_s))
    {
    }
    // A connection the caller holds and closes: replies are read on it, one call at a time.
    static smtp_client borrowing(int fd) { return smtp_client(fd, false); }
    ~smtp_client()
    {
        if (socket >= 0 && owned)
            ::close(socket);
    }
    smtp_client(const smtp_client &) = delete;
    smtp_client &operator=(const smtp_client &) = delete;

    bool connected() const { return socket >= 0; }
    int fd() const { return socket; }

    // The bytes as they are, no line end added; false when not all of them went.
    bool send(std::string_view bytes)
    {
        return socket >= 0
            && ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // The next whole reply, every line of a multi-line one; "" when the service closed or said
    // nothing within the patience.
    std::string reply()
    {
        for (std::size_t line = 0;;) {
            const std::size_t end = pending.find("\r\n", line);
            if (end == std::string::npos) {
                if (!receive(true))
                    return {};
                continue;
            }
            if (end - line >= 4 && pending[line + 3] == '-') {
                line = end + 2;
                continue;
            }
            std::string whole = pending.substr(0, end + 2);
            pending.erase(0, end + 2);
            return whole;
        }
    }

    // The next `count` replies, joined; fewer when the service closed or went silent.
    std::string replies(int count)
    {
        std::string got;
        for (int i = 0; i < count; ++i) {
            const std::string one = reply();
            if (one.empty())
                break;
            got += one;
        }
        return got;
    }

    // Sends, then reads one reply.
    std::string exchange(std::string_view bytes)
    {
        send(bytes);
        return reply();
    }

    // Whatever has come and not been read, without waiting for more.
    std::string available()
    {
        while (receive(false)) { }
        return std::exchange(pending, {});
    }

    // A reply's code, 0 when it has none.
    static int code(const std::string &reply)
    {
        return reply.size() >= 3 ? std::atoi(reply.substr(0, 3).c_str()) : 0;
    }

    // A message as DATA carries it: every line ending in CRLF, a leading dot doubled, and the
    // closing dot; any other byte, NUL included, as it is.
    static std::string data_of(std::string_view message)
    {
        std::string data;
        data.reserve(message.size() + message.size() / 16 + 8);
        std::size_t at = 0;
        while (at < message.size()) {
            const std::size_t end = message.find('\n', at);
            std::string_view line
                = message.substr(at, end == std::string_view::npos ? end : end - at);
            at = end == std::string_view::npos ? message.size() : end + 1;
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (!line.empty() && line.front() == '.')
                data += '.';
            data.append(line);
            data += "\r\n";
        }
        return data + ".\r\n";
    }

private:
    smtp_client(int fd, bool owned) : socket(fd), owned(owned) { }

    // One read into what is pending; false when nothing came.
    bool receive(bool wait)
    {
        char chunk[4096];
        const ssize_t n
            = socket < 0 ? -1 : ::recv(socket, chunk, sizeof chunk, wait ? 0 : MSG_DONTWAIT);
        if (n <= 0)
            return false;
        pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int socket;
    bool owned = true;
    std::string pending;
};

// One message over a plain SMTP conversation with the service on loopback. Returns the code of
// the reply that ended it: the one to the end of DATA (250 when stored), or the first that refused
// a step; 0 when the talk broke off.
inline int send_over_smtp(int port, const std::string &recipient, std::string_view message,
    const std::string &sender = "sender@example.com")
{
    smtp_client smtp(port, 10);
    if (!smtp.connected())
        return 0;
    const struct
    {
        std::string said;
        int expected;
    } steps[] = { { {}, 220 }, { "EHLO test\r\n", 250 }, { "MAIL FROM:<" + sender + ">\r\n", 250 },
        { "RCPT TO:<" + recipient + ">\r\n", 250 }, { "DATA\r\n", 354 } };
    for (const auto &[said, expected] : steps) {
        const int code = smtp_client::code(said.empty() ? smtp.reply() : smtp.exchange(said));
        if (code != expected)
            return code;
    }
    const int code = smtp_client::code(smtp.exchange(smtp_client::data_of(message)));
    smtp.send("QUIT\r\n");
    return code;
}
