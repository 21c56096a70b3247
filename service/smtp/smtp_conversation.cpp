// The SMTP state machine (RFC 5321, with PIPELINING, SIZE, 8BITMIME, ENHANCEDSTATUSCODES and
// STARTTLS): keywords and parameters in any case, replies with enhanced status codes.
#include "smtp/smtp_conversation.h"

#include "base/ascii.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "base/metrics.h"
#include "smtp/smtp_replies.h"

#include <algorithm>

namespace replies = smtp_replies;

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
    const std::string &mailbox, const char *why, const smtp_reply &said, metrics::counter cause)
{
    metrics::add(metrics::smtp_recipients_refused);
    metrics::add(cause);
    if (++refused > limits.max_refused) {
        metrics::add(metrics::smtp_closed_refused_recipients);
        metrics::add(metrics::limit_refused_recipients);
        log_refusal("smtp: closed a session after " + std::to_string(limits.max_refused)
            + " refused recipients");
        return { replies::too_many_refused.line(), true };
    }
    log_refusal("smtp: refused mail for " + mailbox + ": " + why);
    return { said.line() };
}

std::string smtp_conversation::greeting() const
{
    return replies::greeting(mails.domain());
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
            metrics::add(metrics::smtp_closed_junk_commands);
            metrics::add(metrics::limit_junk_commands);
            log_refusal("smtp: closed a session after " + std::to_string(limits.max_junk)
                + " commands that moved no message on");
            r = { replies::too_many_junk.line(), true };
        }
        done(std::move(r));
    };
}

void smtp_conversation::overlong_line(answer done)
{
    moved = false;
    counted(std::move(done))({ replies::line_too_long.line() });
}

void smtp_conversation::act(std::string_view text, answer &done)
{
    std::string_view rest = text;
    if (take_word(rest, "EHLO") || take_word(rest, "HELO")) {
        skip_spaces(rest);
        if (rest.empty() || (text.size() > 4 && text[4] != ' '))
            return done({ replies::ehlo_syntax.line() });
        moved = now == state::greeted; // a greeting again and again moves nothing on
        reset();
        now = state::ready;
        if (upper(text.substr(0, 4)) == "HELO")
            return done({ replies::helo(mails.domain()) });
        return done({ replies::ehlo(mails.domain(), limits.max_message, tls_offered && !tls_on) });
    }
    if (take_word(rest, "MAIL FROM:"))
        return mail_from(rest, done);
    if (take_word(rest, "RCPT TO:"))
        return rcpt_to(rest, done);
    const std::string verb = upper(text.substr(0, text.find_first_of(" :")));
    const bool bare = verb.size() == text.size();
    if (verb == "MAIL" || verb == "RCPT")
        return done({ (verb == "MAIL" ? replies::mail_syntax : replies::rcpt_syntax).line() });
    if (verb == "DATA") {
        if (!bare)
            return done({ replies::data_syntax.line() });
        if (now != state::has_recipients)
            return done({ replies::recipient_first.line() });
        now = state::data;
        moved = true;
        return done({ replies::start_data.line() });
    }
    if (verb == "STARTTLS") {
        if (!tls_offered || tls_on)
            return done({ replies::tls_not_offered.line() });
        if (!bare)
            return done({ replies::starttls_syntax.line() });
        moved = true;
        return done({ replies::start_tls.line(), false, true });
    }
    if (verb == "RSET") {
        reset();
        return done({ replies::ok.line() });
    }
    if (verb == "NOOP")
        return done({ replies::ok.line() });
    if (verb == "QUIT")
        return done({ replies::bye.line(), true });
    if (verb == "VRFY" || verb == "EXPN")
        return done({ replies::not_implemented.line() });
    done({ replies::unrecognized.line() });
}

void smtp_conversation::mail_from(std::string_view argument, answer &done)
{
    if (now == state::greeted)
        return done({ replies::greet_first.line() });
    if (now != state::ready)
        return done({ replies::sender_given.line() });
    std::string sender;
    std::vector<std::pair<std::string, std::string>> given;
    if (!take_path(argument, sender) || !parameters(argument, given))
        return done({ replies::mail_syntax.line() });
    for (const auto &[keyword, value] : given) {
        if (keyword == "SIZE") {
            char *end = nullptr;
            const unsigned long long size = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0')
                return done({ replies::size_syntax.line() });
            if (size > limits.max_message)
                return done({ replies::too_large.line() });
        } else if (keyword != "BODY" || (upper(value) != "7BIT" && upper(value) != "8BITMIME")) {
            return done({ replies::mail_parameter.line() });
        }
    }
    now = state::has_sender;
    moved = true;
    done({ replies::sender_ok.line() });
}

void smtp_conversation::rcpt_to(std::string_view argument, answer &done)
{
    if (now != state::has_sender && now != state::has_recipients)
        return done({ replies::mail_first.line() });
    std::string path;
    std::vector<std::pair<std::string, std::string>> given;
    if (!take_path(argument, path) || !parameters(argument, given))
        return done({ replies::rcpt_syntax.line() });
    if (!given.empty())
        return done({ replies::rcpt_parameter.line() });
    const std::string mailbox = mailbox_of_path(path);
    // A recipient named again is one recipient: one copy, and no second call to the store.
    if (std::find(recipients.begin(), recipients.end(), mailbox) != recipients.end())
        return done({ replies::recipient_ok.line() });
    if (recipients.size() >= limits.max_recipients) {
        metrics::add(metrics::limit_recipients);
        return done({ replies::too_many_recipients.line() });
    }
    if (mailbox.empty())
        return done(refusal("<" + path + ">", "no address", replies::bad_recipient,
            metrics::smtp_rcpt_bad_address));
    if (mailbox.substr(mailbox.rfind('@') + 1) != mails.domain())
        return done(refusal(
            mailbox, "not our domain", replies::not_our_domain, metrics::smtp_rcpt_not_our_domain));
    mails.accepts(mailbox, [this, mailbox, done = std::move(done)](intake::recipient r) {
        switch (r) {
        case intake::recipient::live:
            recipients.push_back(mailbox);
            now = state::has_recipients;
            moved = true;
            return done({ replies::recipient_ok.line() });
        case intake::recipient::resting:
            // Not counted as refused: a sender retries it, and would be cut off again and again.
            log_refusal("smtp: deferred mail for " + mailbox + ": its mailbox has lapsed");
            metrics::add(metrics::smtp_rcpt_lapsed);
            return done({ replies::mailbox_lapsed.line() });
        case intake::recipient::unknown:
            return done(refusal(mailbox, "no such mailbox", replies::no_such_mailbox,
                metrics::smtp_rcpt_no_such_mailbox));
        case intake::recipient::unavailable:
            metrics::add(metrics::smtp_rcpt_store_unavailable);
            return done({ replies::store_unavailable.line() });
        }
    });
}

void smtp_conversation::message(std::string text, data_reader::outcome how, answer done)
{
    if (how != data_reader::outcome::whole) {
        reset();
        const bool no_room = how == data_reader::outcome::no_room;
        metrics::add(no_room ? metrics::smtp_receiving_full : metrics::smtp_too_large);
        metrics::add(no_room ? metrics::limit_receiving_bytes : metrics::limit_mail_bytes);
        if (how == data_reader::outcome::no_room) {
            log_event("smtp: refused a message: no room for messages being received");
            return done({ replies::no_storage.line() });
        }
        log_event("smtp: refused a message over " + std::to_string(limits.max_message) + " bytes");
        return done({ replies::too_large.line() });
    }
    junk = 0;
    metrics::add(metrics::smtp_received_bytes, text.size());
    const std::size_t size = text.size();
    const std::vector<std::string> to = std::move(recipients);
    reset(); // before the reply, after which the next command may come at once
    const std::size_t asked = to.size();
    mails.deliver(to, std::move(text), [size, asked, done = std::move(done)](intake::delivery d) {
        log_event("smtp: a message of " + std::to_string(size) + " bytes stored for "
            + std::to_string(d.stored) + " of " + std::to_string(asked) + " mailbox(es)");
        // A recipient the store could not be asked for is retried by the sender, with the
        // others again: a copy twice is better than a mail lost.
        metrics::add(d.unavailable > 0 ? metrics::smtp_store_unavailable
                : d.stored > 0         ? metrics::smtp_stored
                : d.full > 0           ? metrics::smtp_store_full
                : d.too_large > 0      ? metrics::smtp_mailbox_too_small
                                       : metrics::smtp_lapsed);
        if (d.full > 0 && d.stored == 0 && d.unavailable == 0)
            metrics::add(metrics::limit_store_bytes);
        if (d.unavailable > 0)
            return done({ replies::store_unavailable.line() });
        if (d.stored > 0)
            return done({ replies::stored_for(d.stored, asked) });
        if (d.full > 0)
            return done({ replies::no_storage.line() });
        if (d.too_large > 0)
            return done({ replies::too_large_for_mailbox.line() });
        done({ replies::lapsed_while_sent.line() });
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
