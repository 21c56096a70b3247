// A mail within its limits as served: a text too long is cut where the reader sees the cut and how
// much it left out. Every size is that of the text as the API dumps it, escaping included.
#include "mail/reply_budget.h"

#include "base/ascii.h"
#include "base/json_text.h"
#include "mail/served_html.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {
std::size_t escaped_size(const std::string &text)
{
    std::string dumped;
    append_json_string(dumped, text);
    return dumped.size() - 2; // without the quotes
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
    const std::string low = ascii_lower(before);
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

} // namespace

parsed_mail served_form(
    parsed_mail mail, const reply_limits &limits, std::optional<std::size_t> body_size)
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
