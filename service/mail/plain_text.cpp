// Plain text to HTML, written within its budget as it goes.
#include "mail/plain_text.h"

#include "mail/served_html.h"

#include <glib.h>

#include <algorithm>
#include <array>

namespace {
using char_class = std::array<bool, 256>;

// A class of bytes as a table, so that each byte of the text costs one load to classify.
constexpr char_class class_of(bool (*in)(unsigned char))
{
    char_class table {};
    for (int c = 0; c < 256; ++c)
        table[c] = in(static_cast<unsigned char>(c));
    return table;
}

constexpr bool ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool one_of(unsigned char c, std::string_view set)
{
    return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char_class url_chars
    = class_of([](unsigned char c) { return c > ' ' && c < 127 && !one_of(c, "<>\"{}|\\^`"); });
constexpr char_class local_chars
    = class_of([](unsigned char c) { return ascii_alnum(c) || one_of(c, "._%+-"); });
constexpr char_class domain_chars
    = class_of([](unsigned char c) { return ascii_alnum(c) || c == '.' || c == '-'; });
constexpr char_class url_trailers = class_of([](unsigned char c) { return one_of(c, ".,;:!?'*"); });

bool is_url_char(char c)
{
    return url_chars[static_cast<unsigned char>(c)];
}

bool is_local_char(char c)
{
    return local_chars[static_cast<unsigned char>(c)];
}

bool is_domain_char(char c)
{
    return domain_chars[static_cast<unsigned char>(c)];
}

// Whether `prefix`, lower-case ASCII starting with a letter, starts the text at `at` in any case;
// the first byte is compared alone and inline first, since most words start no link.
bool starts_with(std::string_view text, std::size_t at, std::string_view prefix)
{
    return text.size() - at >= prefix.size() && (text[at] | 0x20) == prefix.front()
        && g_ascii_strncasecmp(text.data() + at, prefix.data(), prefix.size()) == 0;
}

// Where a URL at `at` ends, its first `from` bytes taken: without the punctuation that ends a
// sentence or closes a bracket the URL did not open.
std::size_t url_end(std::string_view text, std::size_t at, std::size_t from)
{
    std::size_t end = at + from;
    while (end < text.size() && is_url_char(text[end]))
        ++end;
    for (;;) {
        const char last = text[end - 1];
        const std::string_view url = text.substr(at, end - at);
        const auto count = [&](char c) { return std::count(url.begin(), url.end(), c); };
        if (url_trailers[static_cast<unsigned char>(last)]
            || (last == ')' && count(')') > count('(')) || (last == ']' && count(']') > count('[')))
            --end;
        else
            break;
    }
    return end;
}

// The length of an http or https URL at `at`, 0 when none starts there.
std::size_t url_at(std::string_view text, std::size_t at)
{
    const std::size_t scheme = starts_with(text, at, "https://") ? 8
        : starts_with(text, at, "http://")                       ? 7
                                                                 : 0;
    if (!scheme)
        return 0;
    const std::size_t end = url_end(text, at, scheme);
    return end - at <= scheme ? 0 : end - at;
}

// The length of a web address as readers write it, "www." and a host with a dot of its own after
// it ("www.example.com/help"), 0 when none starts there.
std::size_t www_at(std::string_view text, std::size_t at)
{
    if (!starts_with(text, at, "www."))
        return 0;
    const std::size_t end = url_end(text, at, 4);
    const std::string_view rest = text.substr(at + 4, end - at - 4);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#:"));
    const std::size_t dot = host.find('.');
    const bool named = !host.empty() && std::all_of(host.begin(), host.end(), is_domain_char)
        && dot != std::string_view::npos && dot > 0 && dot + 1 < host.size();
    return named ? end - at : 0;
}

// The length of a mail address at `at` (local part, '@', a domain with a dot), else 0.
std::size_t address_at(std::string_view text, std::size_t at)
{
    std::size_t end = at;
    while (end < text.size() && is_local_char(text[end]))
        ++end;
    if (end == at || end >= text.size() || text[end] != '@')
        return 0;
    const std::size_t domain = ++end;
    while (end < text.size() && is_domain_char(text[end]))
        ++end;
    while (end > domain && (text[end - 1] == '.' || text[end - 1] == '-'))
        --end;
    const std::string_view name = text.substr(domain, end - domain);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 || dot + 2 > name.size() ? 0 : end - at;
}

// A link that starts at `at`, if one does: its length, and its href in `href`.
std::size_t link_at(std::string_view text, std::size_t at, std::string &href)
{
    if (at > 0 && (is_local_char(text[at - 1]) || text[at - 1] == '/'))
        return 0; // inside a word or a path
    if (const std::size_t url = url_at(text, at)) {
        href = text.substr(at, url);
        return url;
    }
    if (const std::size_t www = www_at(text, at)) {
        href = "https://" + std::string(text.substr(at, www));
        return www;
    }
    // "mailto:" before an address is part of its link, not text beside it.
    const std::size_t scheme = starts_with(text, at, "mailto:") ? 7 : 0;
    const std::size_t address = address_at(text, at + scheme);
    if (address)
        href = "mailto:" + std::string(text.substr(at + scheme, address));
    return address ? scheme + address : 0;
}

bool continues(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

bool blank_or_break(char c)
{
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

std::size_t local_run_end(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_local_char(text[at]))
        ++at;
    return at;
}

// Whether a link could start the word [at, word_end): a scheme's or "www."'s first letter, or
// an address's '@' after it.
bool may_start_link(std::string_view text, std::size_t at, std::size_t word_end)
{
    const char first = static_cast<char>(text[at] | 0x20);
    return first == 'h' || first == 'w' || first == 'm'
        || (word_end < text.size() && text[word_end] == '@');
}

// Where the text from `at`, which starts no link, ends: at a line break, a tab, two spaces or a
// link. A single space between words is written as it is, so it stays in the run, unless a stray
// continuation byte follows it, which would count as part of the space's character.
std::size_t words_end(std::string_view text, std::size_t at, std::string &href)
{
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ' ' && at + 1 < text.size() && !blank_or_break(text[at + 1])
            && !continues(text[at + 1]))
            continue;
        if (blank_or_break(c))
            break;
        const char before = text[at - 1];
        if (!is_local_char(c) || is_local_char(before) || before == '/')
            continue;
        // A word: no link starts inside it, so it is looked at once, and handed to link_at only
        // when a link could start it.
        const std::size_t word_end = local_run_end(text, at);
        if (may_start_link(text, at, word_end) && link_at(text, at, href))
            break;
        at = word_end - 1;
    }
    return at;
}

// Characters as the text is written: a byte with the continuation bytes after it.
std::size_t characters(std::string_view text)
{
    return text.empty()
        ? 0
        : 1 + std::count_if(text.begin() + 1, text.end(), [](char c) { return !continues(c); });
}

// The start of the character that holds the byte at `at`.
std::size_t character_start(std::string_view text, std::size_t at)
{
    while (at > 0 && continues(text[at]))
        --at;
    return at;
}
} // namespace

plain_reading plain_to_html(std::string_view text, std::size_t room)
{
    html_budget out(room);
    std::size_t column = 0; // characters since the line's start
    bool after_space = true; // at a line's start, a space would collapse as well
    std::size_t i = 0;
    const auto add = [&](std::string_view piece) { return out.add_if_fits(piece); };
    for (std::string href, blank; i < text.size();) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (!add("<br>"))
                break;
            i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            column = 0;
            after_space = true;
        } else if (c == ' ' || c == '\t') {
            const std::size_t spaces = c == '\t' ? 8 - column % 8 : 1;
            blank.clear();
            for (std::size_t s = 0; s < spaces; ++s, after_space = true)
                blank += after_space ? "&nbsp;" : " ";
            if (!add(blank))
                break;
            ++i;
            column += spaces;
        } else if (const std::size_t link = link_at(text, i, href)) {
            const std::string shown = escaped_html(text.substr(i, link));
            if (!add("<a href=\"" + escaped_html(href) + "\">" + shown + "</a>"))
                break;
            i += link;
            column += link;
            after_space = false;
        } else {
            const std::string_view run = text.substr(i, words_end(text, i, href) - i);
            const std::size_t taken = out.add_text(run);
            if (taken < run.size()) {
                i += character_start(run, taken);
                break;
            }
            i += run.size();
            column += characters(run);
            after_space = run.back() == ' '; // a single space before a link
        }
    }
    return { std::move(out.html), i, out.size() };
}
