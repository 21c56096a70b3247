// HTML within a budget of dumped bytes.
#include "mail/served_html.h"

#include <glib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {
using byte_table = std::array<std::uint8_t, 256>;

// What a byte costs in the dump of valid UTF-8: escapes for quotes, backslashes and controls.
constexpr byte_table dumped_costs = [] {
    byte_table cost {};
    for (int c = 0; c < 256; ++c)
        cost[c]
            = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t'
            ? 2
            : c < 0x20 ? 6
                       : 1;
    return cost;
}();

// Bytes that HTML text does not take as they are: its specials, CR, and the lead byte of U+00A0.
constexpr byte_table not_as_is = [] {
    byte_table special {};
    for (const unsigned char c : { '&', '<', '>', '"', '\r', '\xc2' })
        special[c] = 1;
    return special;
}();

bool continues(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the run of bytes from `at` that HTML text takes as they are ends.
std::size_t as_is_end(std::string_view text, std::size_t at)
{
    while (at < text.size() && !not_as_is[static_cast<unsigned char>(text[at])])
        ++at;
    return at;
}

// The longest start of the run, whole characters, whose dumped bytes are at most `most`.
std::size_t fitting_start(std::string_view run, std::size_t most)
{
    std::size_t fit = 0, cost = 0;
    for (std::size_t at = 0; at < run.size(); ++at) {
        if (at > 0 && !continues(run[at])) {
            if (cost > most)
                break;
            fit = at;
        }
        cost += dumped_costs[static_cast<unsigned char>(run[at])];
    }
    return fit;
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
    while (at + length < text.size() && continues(text[at + length]))
        ++length;
    return text.substr(at, length);
}
} // namespace

namespace {
// Whether any of the eight bytes costs more than itself: one below 0x20, a quote or a backslash.
// Exact, by the word-at-a-time tests for a byte less than n and for a zero byte.
bool escapes_any(std::uint64_t bytes)
{
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((bytes - 0x20 * ones) & ~bytes & highs) || has_zero(bytes ^ ('"' * ones))
        || has_zero(bytes ^ ('\\' * ones));
}
} // namespace

std::size_t dumped_bytes(std::string_view text)
{
    // Eight bytes at a time where none is escaped, as in most text; byte by byte where one is.
    std::size_t cost = 0, at = 0;
    for (std::uint64_t bytes = 0; at + 8 <= text.size(); at += 8) {
        std::memcpy(&bytes, text.data() + at, 8);
        if (!escapes_any(bytes))
            cost += 8;
        else
            for (std::size_t i = at; i < at + 8; ++i)
                cost += dumped_costs[static_cast<unsigned char>(text[i])];
    }
    for (; at < text.size(); ++at)
        cost += dumped_costs[static_cast<unsigned char>(text[at])];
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

namespace {
bool reorders(gunichar c)
{
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool hidden(gunichar c)
{
    switch (g_unichar_type(c)) {
    case G_UNICODE_FORMAT:
    case G_UNICODE_CONTROL:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return false;
    }
}

// The text with each character for which `replace` gives a value replaced by it; bytes that are
// no UTF-8 stay as they are.
template<typename Replace> std::string replaced(std::string_view text, Replace replace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const gunichar c = g_utf8_get_char_validated(text.data() + at, text.size() - at);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += text[at++];
            continue;
        }
        const std::size_t length = g_utf8_next_char(text.data() + at) - (text.data() + at);
        if (const std::optional<std::string> instead = replace(c))
            out += *instead;
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}
} // namespace

std::string without_reordering(std::string_view text)
{
    return replaced(text,
        [](gunichar c) { return reorders(c) ? std::optional<std::string>("") : std::nullopt; });
}

std::string visible_characters(std::string_view name)
{
    return replaced(name, [](gunichar c) -> std::optional<std::string> {
        if (!hidden(c))
            return std::nullopt;
        char code[16];
        std::snprintf(code, sizeof code, "[U+%04X]", c);
        return code;
    });
}

std::size_t html_budget::add_text(std::string_view text, std::size_t kept)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (const std::size_t end = as_is_end(text, at); end > at) {
            const std::string_view run = text.substr(at, end - at);
            const std::size_t taken = add_run(run, kept);
            at += taken;
            if (taken < run.size())
                break;
            continue;
        }
        std::size_t length = 0;
        const std::string_view piece = entity_at(text, at, length);
        if (!add_if_fits(piece, kept))
            break;
        at += length;
    }
    return at;
}

std::size_t html_budget::add_run(std::string_view run, std::size_t kept)
{
    const std::size_t cost = dumped_bytes(run);
    if (used + cost + kept <= room) {
        html += run;
        used += cost;
        return run.size();
    }
    const std::size_t fit = used + kept <= room ? fitting_start(run, room - used - kept) : 0;
    add(run.substr(0, fit));
    return fit;
}
