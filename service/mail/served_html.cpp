// HTML within a budget of dumped bytes.
#include "mail/served_html.h"

namespace {
std::size_t dumped_cost(unsigned char c)
{
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c < 0x20 ? 6 : 1;
}

// The HTML for the character that starts at `at`, and its length in `text`.
std::string_view entity_at(std::string_view text, std::size_t at, std::size_t &length)
{
    length = 1;
    switch (text[at]) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\r': // a line break is its LF alone
        return "";
    default:
        break;
    }
    if (text.compare(at, 2, "\xc2\xa0") == 0) {
        length = 2;
        return "&nbsp;";
    }
    while (
        at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
        ++length;
    return text.substr(at, length);
}
} // namespace

std::size_t dumped_bytes(std::string_view text)
{
    std::size_t cost = 0;
    for (const char c : text)
        cost += dumped_cost(static_cast<unsigned char>(c));
    return cost;
}

std::string cut_note(std::size_t percent_left_out, bool html)
{
    return (html ? "<br>……（此邮件过长，已省略后面约 " : "……（过长，已省略后面约 ")
        + std::to_string(percent_left_out) + "% 的内容）";
}

std::string escaped_html(std::string_view text)
{
    html_budget all(static_cast<std::size_t>(-1));
    all.add_text(text);
    return all.html;
}

std::size_t html_budget::add_text(std::string_view text, std::size_t kept)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        const std::string_view piece = entity_at(text, at, length);
        if (!fits(piece, kept))
            break;
        add(piece);
        at += length;
    }
    return at;
}
