// One SMTP conversation as a state machine: command lines and messages in, replies out; no
// sockets here. It ends at a message and its recipients, handed to the intake, which answers
// through callbacks, so every reply comes through one too.
#pragma once

#include "base/client_info.h"
#include "base/metrics.h"
#include "smtp/data_reader.h"
#include "smtp/intake.h"
#include "smtp/smtp_replies.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct smtp_limits
{
    std::size_t max_message = 10 << 20;
    std::size_t max_recipients = 100;
    // Recipients refused (no such mailbox, not our domain, no address) in one conversation, which
    // neither RSET nor a new MAIL sets back; past it, 421 and closed.
    std::size_t max_refused = 20;
    // Lines about refused recipients logged per client address a minute; the rest are counted.
    std::size_t refusal_log_lines = 10;
    // Commands that move no message on (NOOP, RSET, VRFY, unknown verbs, errors, EHLO again) since
    // the last message taken; past it, 421 and closed.
    std::size_t max_junk = 100;
};

class smtp_conversation
{
public:
    smtp_conversation(intake &mails, smtp_limits limits, bool tls_offered, client_info client = {});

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
    // A line longer than max_command, in place of its command.
    void overlong_line(answer done);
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
    void act(std::string_view line, answer &done);
    // `done`, after counting a reply that moved no message on against max_junk.
    answer counted(answer done);
    void mail_from(std::string_view argument, answer &done);
    void rcpt_to(std::string_view argument, answer &done);
    void reset();
    // The reply to a refused recipient, or 421 once there have been too many.
    reply refusal(const std::string &mailbox, const char *why, const smtp_reply &said,
        metrics::counter cause);
    void log_refusal(const std::string &line);

    intake &mails;
    const smtp_limits limits;
    const client_info client;
    std::size_t refused = 0;
    std::size_t junk = 0;
    bool moved = false; // the command under way moved a message on
    bool tls_offered, tls_on = false;
    state now = state::greeted;
    std::vector<std::string> recipients;
};

// The mailbox a path names: source route dropped, a quoted local part unquoted, in lower case;
// empty when the path is no mailbox.
std::string mailbox_of_path(std::string_view path);
