// The SMTP state machine (RFC 5321, with PIPELINING, SIZE, 8BITMIME, ENHANCEDSTATUSCODES and
// STARTTLS): keywords and parameters in any case, replies with enhanced status codes.
#include "smtp/smtp_conversation.h"

#include "base/ascii.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "base/metrics.h"

#include <algorithm>

namespace {
// Keywords are compared in upper case (addresses are kept in lower).
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Whether `text` starts with `word` in any case; the rest is left in `text`.
bool take_word(std::string_view &text, std::string_view word)
{
    if (text.size() < word.size() || upper(text.substr(0, word.size())) != word)
        return false;
    text.remove_prefix(word.size());
    return true;
}

void skip_spaces(std::string_view &text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
}

// The path between < and > (quoted strings may hold either), and the parameters after it.
bool take_path(std::string_view &text, std::string &path)
{
    skip_spaces(text);
    if (text.empty() || text.front() != '<')
        return false;
    bool quoted = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (quoted && text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == '>' && !quoted) {
            path = std::string(text.substr(1, i - 1));
            text.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// ESMTP parameters as KEYWORD=value pairs, keywords in upper case; false on a malformed one.
bool parameters(std::string_view text, std::vector<std::pair<std::string, std::string>> &out)
{
    while (true) {
        skip_spaces(text);
        if (text.empty())
            return true;
        const std::size_t end = std::min(text.find(' '), text.size());
        const std::string_view item = text.substr(0, end);
        const std::size_t equals = item.find('=');
        if (equals == 0)
            return false;
        out.emplace_back(upper(item.substr(0, equals)),
            equals == std::string_view::npos ? std::string()
                                             : std::string(item.substr(equals + 1)));
        text.remove_prefix(end);
    }
}

std::string line(const char *text)
{
    return std::string(text) + "\r\n";
}

// One for the process: a client counts the same in every conversation it opens.
log_rate &refusal_log()
{
    static log_rate rate;
    return rate;
}
} // namespace

smtp_conversation::smtp_conversation(intake &m, smtp_limits l, bool tls, client_info c)
    : mails(m), limits(l), client(std::move(c)), tls_offered(tls)
{
}

void smtp_conversation::log_refusal(const std::string &text)
{
    const std::string who = client.address.empty() ? "" : "; client " + client.address;
    if (client.own)
        return log_event(text + who);
    if (const auto held = refusal_log().admit(client.address, limits.refusal_log_lines))
        log_event(text + who
            + (*held ? "; " + std::to_string(*held) + " lines before it not logged" : ""));
}

smtp_conversation::reply smtp_conversation::refusal(
    const std::string &mailbox, const char *why, const char *text, metrics::counter cause)
{
    metrics::add(metrics::smtp_refused_recipients);
    metrics::add(cause);
    if (++refused > limits.max_refused) {
        metrics::add(metrics::smtp_closed_refusals);
        metrics::add(metrics::limit_refused_recipients);
        log_refusal("smtp: closed a session after " + std::to_string(limits.max_refused)
            + " refused recipients");
        return { line("421 4.7.0 Too many refused recipients, closing"), true };
    }
    log_refusal("smtp: refused mail for " + mailbox + ": " + why);
    return { line(text) };
}

std::string smtp_conversation::greeting() const
{
    return "220 " + mails.domain() + " ESMTP lapsemail-service\r\n";
}

void smtp_conversation::reset()
{
    if (now != state::greeted)
        now = state::ready;
    recipients.clear();
}

void smtp_conversation::tls_started()
{
    tls_on = true;
    recipients.clear();
    now = state::greeted;
}

// A conversation that sends only commands that take no mail in holds its loop for nothing: they are
// counted, and a message taken sets the count back.
void smtp_conversation::command(std::string_view text, answer done)
{
    moved = false;
    answer done_counted = counted(std::move(done));
    act(text, done_counted);
}

smtp_conversation::answer smtp_conversation::counted(answer done)
{
    return [this, done = std::move(done)](reply r) {
        if (!moved && !r.close && ++junk > limits.max_junk) {
            metrics::add(metrics::smtp_closed_junk);
            metrics::add(metrics::limit_junk_commands);
            log_refusal("smtp: closed a session after " + std::to_string(limits.max_junk)
                + " commands that moved no message on");
            r = { line("421 4.7.0 Too many commands that move no message on, closing"), true };
        }
        done(std::move(r));
    };
}

void smtp_conversation::overlong_line(answer done)
{
    moved = false;
    counted(std::move(done))({ line("500 5.5.2 Line too long") });
}

void smtp_conversation::act(std::string_view text, answer &done)
{
    std::string_view rest = text;
    if (take_word(rest, "EHLO") || take_word(rest, "HELO")) {
        skip_spaces(rest);
        if (rest.empty() || (text.size() > 4 && text[4] != ' '))
            return done({ line("501 5.5.4 Syntax: EHLO domain") });
        moved = now == state::greeted; // a greeting again and again moves nothing on
        reset();
        now = state::ready;
        if (upper(text.substr(0, 4)) == "HELO")
            return done({ "250 " + mails.domain() + "\r\n" });
        return done({ "250-" + mails.domain() + "\r\n250-PIPELINING\r\n250-SIZE "
            + std::to_string(limits.max_message) + "\r\n250-8BITMIME\r\n"
            + (tls_offered && !tls_on ? "250-STARTTLS\r\n" : "") + "250 ENHANCEDSTATUSCODES\r\n" });
    }
    if (take_word(rest, "MAIL FROM:"))
        return mail_from(rest, done);
    if (take_word(rest, "RCPT TO:"))
        return rcpt_to(rest, done);
    const std::string verb = upper(text.substr(0, text.find_first_of(" :")));
    const bool bare = verb.size() == text.size();
    if (verb == "MAIL" || verb == "RCPT")
        return done({ line(verb == "MAIL" ? "501 5.5.4 Syntax: MAIL FROM:<address>"
                                          : "501 5.5.4 Syntax: RCPT TO:<address>") });
    if (verb == "DATA") {
        if (!bare)
            return done({ line("501 5.5.4 Syntax: DATA") });
        if (now != state::has_recipients)
            return done({ line("503 5.5.1 Need RCPT before DATA") });
        now = state::data;
        moved = true;
        return done({ line("354 End data with <CR><LF>.<CR><LF>") });
    }
    if (verb == "STARTTLS") {
        if (!tls_offered || tls_on)
            return done({ line("503 5.5.1 TLS is not offered now") });
        if (!bare)
            return done({ line("501 5.5.4 Syntax: STARTTLS") });
        moved = true;
        return done({ line("220 2.0.0 Ready to start TLS"), false, true });
    }
    if (verb == "RSET") {
        reset();
        return done({ line("250 2.0.0 OK") });
    }
    if (verb == "NOOP")
        return done({ line("250 2.0.0 OK") });
    if (verb == "QUIT")
        return done({ line("221 2.0.0 Bye"), true });
    if (verb == "VRFY" || verb == "EXPN")
        return done({ line("502 5.5.1 Not implemented") });
    done({ line("500 5.5.1 Command unrecognized") });
}

void smtp_conversation::mail_from(std::string_view argument, answer &done)
{
    if (now == state::greeted)
        return done({ line("503 5.5.1 Send HELO or EHLO first") });
    if (now != state::ready)
        return done({ line("503 5.5.1 Sender already given") });
    std::string sender;
    std::vector<std::pair<std::string, std::string>> given;
    if (!take_path(argument, sender) || !parameters(argument, given))
        return done({ line("501 5.5.4 Syntax: MAIL FROM:<address>") });
    for (const auto &[keyword, value] : given) {
        if (keyword == "SIZE") {
            char *end = nullptr;
            const unsigned long long size = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0')
                return done({ line("501 5.5.4 Syntax: SIZE=<octets>") });
            if (size > limits.max_message)
                return done({ line("552 5.3.4 Message size exceeds fixed limit") });
        } else if (keyword != "BODY" || (upper(value) != "7BIT" && upper(value) != "8BITMIME")) {
            return done({ line("555 5.5.4 MAIL parameter not recognized") });
        }
    }
    now = state::has_sender;
    moved = true;
    done({ line("250 2.1.0 OK") });
}

void smtp_conversation::rcpt_to(std::string_view argument, answer &done)
{
    if (now != state::has_sender && now != state::has_recipients)
        return done({ line("503 5.5.1 Need MAIL before RCPT") });
    std::string path;
    std::vector<std::pair<std::string, std::string>> given;
    if (!take_path(argument, path) || !parameters(argument, given))
        return done({ line("501 5.5.4 Syntax: RCPT TO:<address>") });
    if (!given.empty())
        return done({ line("555 5.5.4 RCPT parameter not recognized") });
    const std::string mailbox = mailbox_of_path(path);
    // A recipient named again is one recipient: one copy, and no second call to the store.
    if (std::find(recipients.begin(), recipients.end(), mailbox) != recipients.end())
        return done({ line("250 2.1.5 OK") });
    if (recipients.size() >= limits.max_recipients) {
        metrics::add(metrics::limit_recipients);
        return done({ line("452 4.5.3 Too many recipients") });
    }
    if (mailbox.empty())
        return done(refusal("<" + path + ">", "no address",
            "501 5.1.3 Bad recipient address syntax", metrics::smtp_rcpt_syntax));
    if (mailbox.substr(mailbox.rfind('@') + 1) != mails.domain())
        return done(refusal(mailbox, "not our domain",
            "550 5.7.1 Relaying denied: not a domain of this service", metrics::smtp_rcpt_relay));
    mails.accepts(mailbox, [this, mailbox, done = std::move(done)](intake::recipient r) {
        switch (r) {
        case intake::recipient::live:
            recipients.push_back(mailbox);
            now = state::has_recipients;
            moved = true;
            return done({ line("250 2.1.5 OK") });
        case intake::recipient::resting:
            // Not counted as refused: a sender retries it, and would be cut off again and again.
            log_refusal("smtp: deferred mail for " + mailbox + ": its mailbox has lapsed");
            metrics::add(metrics::smtp_rcpt_lapsed);
            return done(
                { line("450 4.2.1 Mailbox lapsed; its holder may renew it, try again later") });
        case intake::recipient::unknown:
            return done(refusal(mailbox, "no such mailbox", "550 5.1.1 No such mailbox here",
                metrics::smtp_rcpt_unknown));
        case intake::recipient::unavailable:
            metrics::add(metrics::smtp_rcpt_unavailable);
            return done({ line("451 4.3.0 Mail store unavailable, try again later") });
        }
    });
}

void smtp_conversation::message(std::string text, data_reader::outcome how, answer done)
{
    if (how != data_reader::outcome::whole) {
        reset();
        const bool no_room = how == data_reader::outcome::no_room;
        metrics::add(no_room ? metrics::smtp_no_room : metrics::smtp_over_size);
        metrics::add(no_room ? metrics::limit_receiving_bytes : metrics::limit_mail_bytes);
        if (how == data_reader::outcome::no_room) {
            log_event("smtp: refused a message: no room for messages being received");
            return done({ line("452 4.3.1 Insufficient system storage, try again later") });
        }
        log_event("smtp: refused a message over " + std::to_string(limits.max_message) + " bytes");
        return done({ line("552 5.3.4 Message size exceeds fixed limit") });
    }
    junk = 0;
    metrics::add(metrics::smtp_bytes, text.size());
    const std::size_t size = text.size();
    const std::vector<std::string> to = std::move(recipients);
    reset(); // before the reply, after which the next command may come at once
    const std::size_t asked = to.size();
    mails.deliver(to, std::move(text), [size, asked, done = std::move(done)](intake::delivery d) {
        log_event("smtp: a message of " + std::to_string(size) + " bytes stored for "
            + std::to_string(d.stored) + " of " + std::to_string(asked) + " mailbox(es)");
        // A recipient the store could not be asked for is retried by the sender, with the
        // others again: a copy twice is better than a mail lost.
        metrics::add(d.unavailable > 0 ? metrics::smtp_unavailable
                : d.stored > 0         ? metrics::smtp_stored
                : d.full > 0           ? metrics::smtp_store_full
                : d.too_large > 0      ? metrics::smtp_mailbox_too_large
                                       : metrics::smtp_lapsed);
        if (d.full > 0 && d.stored == 0 && d.unavailable == 0)
            metrics::add(metrics::limit_store_bytes);
        if (d.unavailable > 0)
            return done({ line("451 4.3.0 Mail store unavailable, try again later") });
        if (d.stored == asked)
            return done(
                { "250 2.0.0 OK: stored for " + std::to_string(d.stored) + " mailbox(es)\r\n" });
        if (d.stored > 0)
            return done({ "250 2.0.0 OK: stored for " + std::to_string(d.stored) + " of "
                + std::to_string(asked) + " mailboxes\r\n" });
        if (d.full > 0)
            return done({ line("452 4.3.1 Insufficient system storage, try again later") });
        if (d.too_large > 0)
            return done({ line("552 5.3.4 Message too big for a mailbox here") });
        done({ line("554 5.1.1 The mailbox lapsed before the message was complete") });
    });
}

std::string mailbox_of_path(std::string_view path)
{
    if (!path.empty() && path.front() == '@') { // a source route, "@relay,@relay:", is ignored
        const std::size_t colon = path.find(':');
        if (colon == std::string_view::npos)
            return {};
        path.remove_prefix(colon + 1);
    }
    std::string local;
    std::size_t at = 0;
    if (!path.empty() && path.front() == '"') {
        for (at = 1; at < path.size() && path[at] != '"'; ++at) {
            if (path[at] == '\\' && at + 1 < path.size())
                ++at;
            local += path[at];
        }
        if (at >= path.size())
            return {};
        ++at;
    } else {
        at = path.rfind('@');
        if (at == std::string_view::npos)
            return {};
        local = std::string(path.substr(0, at));
    }
    if (at >= path.size() || path[at] != '@' || local.empty() || at + 1 == path.size())
        return {};
    return ascii_lower(local) + "@" + ascii_lower(std::string(path.substr(at + 1)));
}
