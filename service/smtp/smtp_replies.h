// Every reply the SMTP port gives, each written once: its code, its enhanced status code
// (RFC 3463) and its text. The conversation, the connection and the tests all use these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct smtp_reply
{
    int code;
    std::string_view enhanced; // empty for 354, which RFC 2034 gives none
    std::string_view text;

    // The reply's line as sent, CRLF-terminated.
    std::string line() const
    {
        std::string out;
        out.reserve(4 + enhanced.size() + 1 + text.size() + 2); // one allocation a reply
        out.append(std::to_string(code)).append(" ");
        if (!enhanced.empty())
            out.append(enhanced).append(" ");
        return out.append(text).append("\r\n");
    }
};

namespace smtp_replies {
// Commands in order
inline constexpr smtp_reply ok { 250, "2.0.0", "OK" };
inline constexpr smtp_reply sender_ok { 250, "2.1.0", "OK" };
inline constexpr smtp_reply recipient_ok { 250, "2.1.5", "OK" };
inline constexpr smtp_reply start_data { 354, "", "End data with <CR><LF>.<CR><LF>" };
inline constexpr smtp_reply start_tls { 220, "2.0.0", "Ready to start TLS" };
inline constexpr smtp_reply bye { 221, "2.0.0", "Bye" };

// Commands out of order or malformed
inline constexpr smtp_reply greet_first { 503, "5.5.1", "Send HELO or EHLO first" };
inline constexpr smtp_reply sender_given { 503, "5.5.1", "Sender already given" };
inline constexpr smtp_reply mail_first { 503, "5.5.1", "Need MAIL before RCPT" };
inline constexpr smtp_reply recipient_first { 503, "5.5.1", "Need RCPT before DATA" };
inline constexpr smtp_reply tls_not_offered { 503, "5.5.1", "TLS is not offered now" };
inline constexpr smtp_reply ehlo_syntax { 501, "5.5.4", "Syntax: EHLO domain" };
inline constexpr smtp_reply mail_syntax { 501, "5.5.4", "Syntax: MAIL FROM:<address>" };
inline constexpr smtp_reply rcpt_syntax { 501, "5.5.4", "Syntax: RCPT TO:<address>" };
inline constexpr smtp_reply data_syntax { 501, "5.5.4", "Syntax: DATA" };
inline constexpr smtp_reply starttls_syntax { 501, "5.5.4", "Syntax: STARTTLS" };
inline constexpr smtp_reply size_syntax { 501, "5.5.4", "Syntax: SIZE=<octets>" };
inline constexpr smtp_reply mail_parameter { 555, "5.5.4", "MAIL parameter not recognized" };
inline constexpr smtp_reply rcpt_parameter { 555, "5.5.4", "RCPT parameter not recognized" };
inline constexpr smtp_reply line_too_long { 500, "5.5.2", "Line too long" };
inline constexpr smtp_reply unrecognized { 500, "5.5.1", "Command unrecognized" };
inline constexpr smtp_reply not_implemented { 502, "5.5.1", "Not implemented" };

// Recipients not taken
inline constexpr smtp_reply bad_recipient { 501, "5.1.3", "Bad recipient address syntax" };
inline constexpr smtp_reply not_our_domain { 550, "5.7.1",
    "Relaying denied: not a domain of this service" };
inline constexpr smtp_reply no_such_mailbox { 550, "5.1.1", "No such mailbox here" };
inline constexpr smtp_reply mailbox_lapsed { 450, "4.2.1",
    "Mailbox lapsed; its holder may renew it, try again later" };
inline constexpr smtp_reply too_many_recipients { 452, "4.5.3", "Too many recipients" };

// Messages not taken
inline constexpr smtp_reply store_unavailable { 451, "4.3.0",
    "Mail store unavailable, try again later" };
inline constexpr smtp_reply no_storage { 452, "4.3.1",
    "Insufficient system storage, try again later" };
inline constexpr smtp_reply too_large { 552, "5.3.4", "Message size exceeds fixed limit" };
inline constexpr smtp_reply too_large_for_mailbox { 552, "5.3.4",
    "Message too big for a mailbox here" };
inline constexpr smtp_reply lapsed_while_sent { 554, "5.1.1",
    "The mailbox lapsed before the message was complete" };

// Sessions closed
inline constexpr smtp_reply too_many_refused { 421, "4.7.0",
    "Too many refused recipients, closing" };
inline constexpr smtp_reply too_many_junk { 421, "4.7.0",
    "Too many commands that move no message on, closing" };
inline constexpr smtp_reply too_many_connections { 421, "4.3.2",
    "Too many connections, try again later" };
inline constexpr smtp_reply too_many_from_address { 421, "4.7.0",
    "Too many connections from your address, try again later" };
inline constexpr smtp_reply too_many_from_network { 421, "4.7.0",
    "Too many connections from your network, try again later" };
inline constexpr smtp_reply shutting_down { 421, "4.3.2", "Service shutting down" };
inline constexpr smtp_reply timed_out { 421, "4.4.2", "Timeout, closing" };

// The replies that name the service, its domain or what was stored.
inline std::string greeting(const std::string &domain)
{
    return "220 " + domain + " ESMTP lapsemail-service\r\n";
}
inline std::string helo(const std::string &domain)
{
    return "250 " + domain + "\r\n";
}
inline std::string ehlo(const std::string &domain, std::size_t max_message, bool starttls)
{
    return "250-" + domain + "\r\n250-PIPELINING\r\n250-SIZE " + std::to_string(max_message)
        + "\r\n250-8BITMIME\r\n" + (starttls ? "250-STARTTLS\r\n" : "")
        + "250 ENHANCEDSTATUSCODES\r\n";
}
// A message stored for every mailbox asked, or for some of them.
inline std::string stored_for(std::size_t stored, std::size_t asked)
{
    std::string text = "OK: stored for " + std::to_string(stored);
    text += stored == asked ? " mailbox(es)" : " of " + std::to_string(asked) + " mailboxes";
    return smtp_reply { ok.code, ok.enhanced, text }.line();
}
} // namespace smtp_replies
