// JSON strings written straight into their text, byte for byte as nlohmann's dump writes them.
#include "base/json_text.h"

#include <array>
#include <cstdint>

namespace {
// What a byte below 0x80 is written as: 0 taken as it is, else the letter after its backslash
// ('u' for \u00XX).
constexpr std::array<char, 128> escapes = [] {
    std::array<char, 128> letter {};
    for (int c = 0; c < 0x20; ++c)
        letter[c] = 'u';
    letter['\b'] = 'b';
    letter['\t'] = 't';
    letter['\n'] = 'n';
    letter['\f'] = 'f';
    letter['\r'] = 'r';
    letter['"'] = '"';
    letter['\\'] = '\\';
    return letter;
}();

// Where the run of ASCII bytes from `at` that are written as they are ends.
std::size_t as_is_end(std::string_view text, std::size_t at)
{
    while (at < text.size() && static_cast<std::uint8_t>(text[at]) < 0x80
        && !escapes[static_cast<std::uint8_t>(text[at])])
        ++at;
    return at;
}

// The range that the first continuation byte after `lead` must fall in, and how many
// continuation bytes the lead wants; 0 for a byte that starts no character.
struct lead_rule
{
    std::uint8_t low, high, continuations;
};

lead_rule rule_of(std::uint8_t lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 0x80, 0xBF, 1 };
    if (lead == 0xE0)
        return { 0xA0, 0xBF, 2 }; // no overlong forms
    if (lead == 0xED)
        return { 0x80, 0x9F, 2 }; // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF)
        return { 0x80, 0xBF, 2 };
    if (lead == 0xF0)
        return { 0x90, 0xBF, 3 };
    if (lead >= 0xF1 && lead <= 0xF3)
        return { 0x80, 0xBF, 3 };
    if (lead == 0xF4)
        return { 0x80, 0x8F, 3 }; // nothing past U+10FFFF
    return { 0, 0, 0 };
}

// The bytes of the well-formed character at `at`, or of the longest start of one found there
// (at least 1) when `whole` comes back false.
std::size_t character_at(std::string_view text, std::size_t at, bool &whole)
{
    const lead_rule rule = rule_of(static_cast<std::uint8_t>(text[at]));
    std::size_t length = 1;
    whole = rule.continuations > 0;
    for (std::size_t k = 0; whole && k < rule.continuations; ++k, ++length) {
        const std::uint8_t low = k == 0 ? rule.low : 0x80, high = k == 0 ? rule.high : 0xBF;
        whole = at + length < text.size() && static_cast<std::uint8_t>(text[at + length]) >= low
            && static_cast<std::uint8_t>(text[at + length]) <= high;
        if (!whole)
            break;
    }
    return length;
}
} // namespace

void append_json_string(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<std::uint8_t>(text[at]);
        if (const std::size_t end = as_is_end(text, at); end > at) {
            out.append(text.substr(at, end - at));
            at = end;
            continue;
        }
        if (byte < 0x80) {
            if (const char letter = escapes[byte]; letter == 'u')
                out.append({ '\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15] });
            else
                out.append({ '\\', letter });
            ++at;
            continue;
        }
        bool whole = false;
        const std::size_t length = character_at(text, at, whole);
        out.append(whole ? text.substr(at, length) : std::string_view("\xEF\xBF\xBD"));
        at += length;
    }
    out += '"';
}
