// One SMTP conversation as a state machine: lines in, replies out; no sockets here.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class mail_store;

struct smtp_limits
{
    std::size_t max_message = 10 << 20;
    std::size_t max_recipients = 100;
    std::size_t max_command = 512; // octets, without CRLF
};

class smtp_session
{
public:
    smtp_session(mail_store &store, smtp_limits limits = {});

    std::string greeting() const;

    struct reply
    {
        std::string text; // CRLF-terminated lines, or empty while a message is being read
        bool close = false;
    };
    // One line from the client, without its CRLF.
    reply feed(std::string_view line);

private:
    enum class state { greeted, ready, has_sender, has_recipients, data };
    reply command(std::string_view line);
    reply mail_from(std::string_view argument);
    reply rcpt_to(std::string_view argument);
    reply end_of_data();
    void reset();

    mail_store &store;
    const smtp_limits limits;
    state now = state::greeted;
    std::vector<std::string> recipients;
    std::string message;
    bool too_large = false;
};
