// The SMTP state machine: HELO/EHLO, MAIL, RCPT, DATA, RSET, NOOP, QUIT, with RFC 5321 replies.
#include "smtp_session.h"

#include "log.h"
#include "mail_store.h"
#include "mime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace {
// Answers an SMTP client one line at a time and tracks how far its mail transaction has come.
// feed() passes lines to command() until DATA is accepted; after that they collect in `message`
// until a lone dot calls end_of_data(), which parses the text and delivers it to the recipients
// gathered by rcpt_to(). `now` holds the client to the order greeting, MAIL, RCPT, DATA, and
// reset() makes the session ready for another mail on the same connection.
bool starts_with_word(std::string_view line, std::string_view word)
{
    if (line.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(line[i])) != word[i])
            return false;
    // The word must end here: "DATAX" is not DATA, while "FROM:<a@b>" matches FROM by its colon.
    return line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == ':';
}

// The address inside <...> of " FROM:<...>" or " TO:<...>", and what follows it.
bool path_of(std::string_view argument, std::string_view keyword, std::string &address,
    std::string_view &rest)
{
    if (argument.empty() || argument.front() != ' ')
        return false;
    argument.remove_prefix(1);
    if (!starts_with_word(argument, keyword))
        return false;
    const auto open = argument.find('<');
    // Without a '<', `open` is npos and this search finds nothing either, so one test covers both.
    const auto close = argument.find('>', open);
    if (open == std::string_view::npos || close == std::string_view::npos)
        return false;
    // "FROM:<a@b> SIZE=9" has its brackets at 5 and 9: the address is "a@b" and the rest "
    // SIZE=9". "<>" succeeds with an empty address, the null sender of bounces.
    address = std::string(argument.substr(open + 1, close - open - 1));
    rest = argument.substr(close + 1);
    return true;
}

std::string line(const char *text)
{
    return std::string(text) + "\r\n";
}
} // namespace

smtp_session::smtp_session(mail_store &s, smtp_limits l) : store(s), limits(l) { }

std::string smtp_session::greeting() const
{
    return "220 " + store.domain() + " ESMTP lapsemail-service\r\n";
}

void smtp_session::reset()
{
    // A client that has not said HELO stays there, so RSET cannot stand in for the greeting.
    if (now != state::greeted)
        now = state::ready;
    recipients.clear();
    message.clear();
    too_large = false;
}

smtp_session::reply smtp_session::feed(std::string_view text)
{
    if (now != state::data)
        return command(text);
    if (text == ".")
        return end_of_data();
    if (!text.empty() && text.front() == '.')
        text.remove_prefix(1); // dot-unstuffing
    // The 2 is the CRLF put back below. Once set, the flag lasts until reset(): later lines are
    // read but not kept, and the refusal waits for the final dot.
    if (message.size() + text.size() + 2 > limits.max_message)
        too_large = true;
    if (!too_large)
        message.append(text).append("\r\n");
    return {};
}

smtp_session::reply smtp_session::command(std::string_view text)
{
    if (text.size() > limits.max_command)
        return { line("500 5.5.2 Line too long") };
    if (starts_with_word(text, "EHLO")) {
        reset();
        // reset() leaves a session that is still `greeted` as it is, so the greeting commands move
        // it on themselves.
        now = state::ready;
        return { "250-" + store.domain() + "\r\n250-SIZE " + std::to_string(limits.max_message)
            + "\r\n250-8BITMIME\r\n250 HELP\r\n" };
    }
    if (starts_with_word(text, "HELO")) {
        reset();
        now = state::ready;
        return { "250 " + store.domain() + "\r\n" };
    }
    // The argument keeps its leading space, which path_of() requires.
    if (starts_with_word(text, "MAIL"))
        return mail_from(text.substr(4));
    if (starts_with_word(text, "RCPT"))
        return rcpt_to(text.substr(4));
    if (starts_with_word(text, "DATA")) {
        if (now != state::has_recipients)
            return { line("503 5.5.1 Need RCPT before DATA") };
        now = state::data;
        return { line("354 End data with <CR><LF>.<CR><LF>") };
    }
    if (starts_with_word(text, "RSET")) {
        reset();
        return { line("250 2.0.0 OK") };
    }
    if (starts_with_word(text, "NOOP"))
        return { line("250 2.0.0 OK") };
    if (starts_with_word(text, "QUIT"))
        return { line("221 2.0.0 Bye"), true };
    return { line("500 5.5.1 Command unrecognized") };
}

smtp_session::reply smtp_session::mail_from(std::string_view argument)
{
    if (now == state::greeted)
        return { line("503 5.5.1 Send HELO or EHLO first") };
    if (now != state::ready)
        return { line("503 5.5.1 Sender already given") };
    std::string sender;
    std::string_view rest;
    if (!path_of(argument, "FROM", sender, rest))
        return { line("501 5.5.4 Syntax: MAIL FROM:<address>") };
    // The number ends at the first non-digit: "SIZE=20971520 BODY=8BITMIME" reads as 20971520,
    // over the default limit of 10485760, and is refused before any data is sent.
    const auto size = rest.find("SIZE=");
    if (size != std::string_view::npos
        && std::strtoull(std::string(rest.substr(size + 5)).c_str(), nullptr, 10)
            > limits.max_message)
        return { line("552 5.3.4 Message size exceeds fixed limit") };
    now = state::has_sender;
    return { line("250 2.1.0 OK") };
}

smtp_session::reply smtp_session::rcpt_to(std::string_view argument)
{
    if (now != state::has_sender && now != state::has_recipients)
        return { line("503 5.5.1 Need MAIL before RCPT") };
    std::string recipient;
    std::string_view rest;
    if (!path_of(argument, "TO", recipient, rest))
        return { line("501 5.5.4 Syntax: RCPT TO:<address>") };
    if (recipients.size() >= limits.max_recipients)
        return { line("452 4.5.3 Too many recipients") };
    if (!store.accepts(recipient)) {
        log_event("smtp: refused mail for " + recipient + ": no such mailbox");
        return { line("550 5.1.1 No such mailbox here") };
    }
    // Reached only for an accepted address; a refused one changes neither the list nor the state,
    // so recipients taken earlier still stand.
    recipients.push_back(recipient);
    now = state::has_recipients;
    return { line("250 2.1.5 OK") };
}

smtp_session::reply smtp_session::end_of_data()
{
    if (too_large) {
        log_event("smtp: refused a message over " + std::to_string(limits.max_message) + " bytes");
        reset();
        return { line("552 5.3.4 Message size exceeds fixed limit") };
    }
    stored_mail mail = parse_mime(message);
    mail.time = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                    .count();
    int kept = 0;
    for (const std::string &recipient : recipients)
        kept += store.deliver(recipient, mail);
    log_event("smtp: accepted a message of " + std::to_string(message.size()) + " bytes for "
        + std::to_string(kept) + " mailbox(es)");
    // Comes after the log line, which needs the message's size, and leaves the data state, without
    // which the next command would be read as mail text.
    reset();
    return { line("250 2.0.0 OK: queued") };
}
