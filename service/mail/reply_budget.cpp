// A fetch reply within its budget: a text too long is cut where the reader sees the cut and how
// much it left out, and when the mails cannot all be served the newest are, the newest saying how
// many older ones were left out. Every size is that of the reply as the API dumps it, escaping
// included.
#include "mail/reply_budget.h"

#include "mail/served_html.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

using nlohmann::json;

namespace {
std::size_t dumped_size(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

std::size_t escaped_size(const std::string &text)
{
    return dumped_size(json(text)) - 2; // without the quotes
}

// What a byte costs in the dump of valid UTF-8: escapes for quotes, backslashes and controls.
std::size_t dumped_cost(unsigned char c)
{
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c < 0x20 ? 6 : 1;
}

// The note after a cut: how much was left out, as a share of the text as served. A count of
// bytes would mislead: escaping makes the served text of "<" four times the mail's.
std::string note_after_cut(std::size_t left_out, std::size_t whole, bool html)
{
    return cut_note(
        std::max<std::size_t>(1, left_out * 100 / std::max<std::size_t>(whole, 1)), html);
}

std::string older_note(std::size_t left_out)
{
    return "<p>（邮件总量过大，一次显示不下：较早的 " + std::to_string(left_out)
        + " 封邮件未显示）</p>";
}

std::string lower(std::string_view text)
{
    std::string low(text);
    std::transform(low.begin(), low.end(), low.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return low;
}

// The cut moved back to a character's start and, in HTML, out of any tag, entity, comment, style
// or script that it would leave open, so that the note after it shows.
std::size_t visible_cut(const std::string &text, std::size_t at, bool html)
{
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    if (!html)
        return at;
    std::string_view before(text.data(), at);
    const std::size_t open = before.rfind('<'), close = before.rfind('>');
    if (open != std::string_view::npos && (close == std::string_view::npos || close < open))
        before = before.substr(0, open);
    const std::size_t amp = before.rfind('&'), semi = before.rfind(';');
    if (amp != std::string_view::npos && (semi == std::string_view::npos || semi < amp)
        && before.size() - amp <= 32)
        before = before.substr(0, amp);
    const std::string low = lower(before);
    for (const auto &[start, end] :
        { std::pair { "<!--", "-->" }, { "<style", "</style" }, { "<script", "</script" } }) {
        const std::size_t opened = low.rfind(start);
        if (opened != std::string::npos && low.find(end, opened) == std::string::npos)
            before = before.substr(0, std::min(before.size(), opened));
    }
    return before.size();
}

// The text whole if it fits `cap` dumped bytes (`size`, when known), else cut with a note, the two
// within `cap`.
std::string within(
    const std::string &text, std::size_t cap, bool html, std::optional<std::size_t> size = {})
{
    if ((size ? *size : escaped_size(text)) <= cap)
        return text;
    const std::size_t note = escaped_size(note_after_cut(text.size(), text.size(), html));
    for (std::size_t room = cap > note ? cap - note : 0;;) {
        std::size_t at = 0;
        for (std::size_t cost = 0; at < text.size(); ++at) {
            cost += dumped_cost(static_cast<unsigned char>(text[at]));
            if (cost > room)
                break;
        }
        at = visible_cut(text, at, html);
        std::string cut = text.substr(0, at) + note_after_cut(text.size() - at, text.size(), html);
        const std::size_t size = escaped_size(cut);
        if (size <= cap || room == 0)
            return size <= cap ? cut : std::string();
        room -= std::min(room, size - cap); // bytes that are no valid UTF-8 cost more
    }
}

json mail_json(const stored_mail &mail, const reply_limits &limits, std::size_t body_cap)
{
    const auto text = [](const std::optional<std::string> &value, std::size_t cap, bool html) {
        return value ? json(within(*value, cap, html)) : json(nullptr);
    };
    return { { "subject", text(mail.subject, limits.header_bytes, false) },
        { "body", text(mail.body, body_cap, true) },
        { "from", text(mail.from, limits.header_bytes, false) },
        { "to", text(mail.to, limits.header_bytes, false) }, { "time", mail.time } };
}

json with_older_note(json mail, std::size_t left_out)
{
    const std::string body = mail["body"].is_string() ? mail["body"].get<std::string>() : "";
    mail["body"] = older_note(left_out) + body;
    return mail;
}
} // namespace

stored_mail served_form(
    stored_mail mail, const reply_limits &limits, std::optional<std::size_t> body_size)
{
    const auto cut = [](std::optional<std::string> &text, std::size_t cap, bool html,
                         std::optional<std::size_t> size = {}) {
        if (text)
            text = within(*text, cap, html, size);
    };
    cut(mail.subject, limits.header_bytes, false);
    cut(mail.body, limits.body_bytes, true, body_size);
    cut(mail.from, limits.header_bytes, false);
    cut(mail.to, limits.header_bytes, false);
    return mail;
}

nlohmann::json mails_within_budget(const std::vector<mail_ptr> &mails, const reply_limits &limits)
{
    const std::size_t envelope
        = dumped_size({ { "msg", "获取邮件成功" }, { "data", json::array() } });
    std::vector<json> served; // newest first
    std::size_t used = envelope; // the reply with the served mails and their commas
    for (auto mail = mails.rbegin(); mail != mails.rend(); ++mail) {
        json next = mail_json(**mail, limits, limits.body_bytes);
        const std::size_t size = dumped_size(next) + (served.empty() ? 0 : 1);
        if (used + size > limits.reply_bytes)
            break;
        used += size;
        served.push_back(std::move(next));
    }
    std::size_t body_cap = limits.body_bytes;
    while (served.size() < mails.size()) {
        if (served.empty()) { // the newest alone, its body cut to what the budget leaves
            served.push_back(mail_json(*mails.back(), limits, body_cap));
            used = envelope + dumped_size(served.front());
        }
        const json newest = with_older_note(served.front(), mails.size() - served.size());
        const std::size_t size = used - dumped_size(served.front()) + dumped_size(newest);
        if (size <= limits.reply_bytes) {
            served.front() = newest;
            break;
        }
        if (served.size() > 1) {
            used -= dumped_size(served.back()) + 1; // the oldest served goes
            served.pop_back();
        } else if (body_cap > 0) {
            body_cap -= std::min(body_cap, size - limits.reply_bytes);
            served.clear();
        } else {
            return json::array(); // limits too small for any mail
        }
    }
    std::reverse(served.begin(), served.end());
    return served;
}
