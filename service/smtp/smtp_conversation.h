// One SMTP conversation as a state machine: command lines and messages in, replies out; no
// sockets here. The store answers through callbacks, so every reply comes through one too.
#pragma once

#include "mail/reply_budget.h"
#include "store/mail_store.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct smtp_limits
{
    std::size_t max_message = 10 << 20;
    std::size_t max_recipients = 100;
    reply_limits served; // a mail is kept as a fetch can serve it, cut with its notes
};

// The bytes of DATA up to <CR><LF>.<CR><LF>, dot-unstuffed. Only that sequence ends a message: a
// bare LF is kept as a line end and never starts the end, so one message cannot carry another.
class data_reader
{
public:
    explicit data_reader(std::size_t max_bytes) : max_bytes(max_bytes) { }
    // Takes bytes until the message ends; returns how many it took.
    std::size_t feed(std::string_view bytes);
    bool done() const { return now == state::done; }
    std::size_t size() const { return message.size(); }
    // Keeps nothing from now on, and lets go of what it held: there is no room for it.
    void drop();
    enum class outcome { whole, too_large, no_room };
    outcome result() const
    {
        return dropped ? outcome::no_room : over ? outcome::too_large : outcome::whole;
    }
    std::string take() { return std::move(message); }

private:
    enum class state { line_start, dot, dot_cr, text, cr, done };
    void keep(std::string_view bytes);

    std::size_t max_bytes;
    state now = state::line_start;
    std::string message;
    bool over = false, dropped = false;
};

class smtp_conversation
{
public:
    smtp_conversation(mail_store &store, smtp_limits limits, bool tls_offered);

    std::string greeting() const;

    struct reply
    {
        std::string text; // CRLF-terminated lines
        bool close = false;
        bool start_tls = false; // the transport now hands over to TLS and calls tls_started()
    };
    using answer = std::function<void(reply)>;

    // One command line, without its CRLF.
    void command(std::string_view line, answer done);
    // Whether the next bytes are a message (after a 354).
    bool reading_data() const { return now == state::data; }
    // The message after DATA, as the data_reader gave it.
    void message(std::string text, data_reader::outcome how, answer done);
    // After STARTTLS: the client starts again with EHLO.
    void tls_started();

    // The longest command line, CRLF included: 512 octets, and the room that the SIZE and BODY
    // parameters add to MAIL.
    static constexpr std::size_t max_command = 512 + 64;

private:
    enum class state { greeted, ready, has_sender, has_recipients, data };
    void mail_from(std::string_view argument, answer &done);
    void rcpt_to(std::string_view argument, answer &done);
    void reset();

    mail_store &store;
    const smtp_limits limits;
    bool tls_offered, tls_on = false;
    state now = state::greeted;
    std::vector<std::string> recipients;
};

// The mailbox a path names: source route dropped, a quoted local part unquoted, in lower case;
// empty when the path is no mailbox.
std::string mailbox_of_path(std::string_view path);
