// RFC 2047 encoded words, found and decoded word by word; charsets are read by text_to_utf8.
#include "mail/encoded_words.h"

#include "mail/charset.h"

#include <glib.h>

#include <optional>

namespace {
struct encoded_word
{
    std::string charset; // the label, without an RFC 2231 language
    std::string bytes; // decoded, not yet read in the charset
    std::size_t end = 0; // just past the closing "?="
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string base64_bytes(std::string_view text)
{
    std::string quads(text);
    while (!quads.empty() && quads.back() == '=')
        quads.pop_back();
    if (quads.size() % 4 == 1)
        quads.pop_back(); // one stray character carries no whole byte
    while (quads.size() % 4)
        quads += '='; // missing padding, which many encoders leave out
    gsize length = 0;
    guchar *decoded = g_base64_decode(quads.c_str(), &length);
    std::string bytes(reinterpret_cast<const char *>(decoded), length);
    g_free(decoded);
    return bytes;
}

std::string q_bytes(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool escape = text[i] == '=' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1])
            && g_ascii_isxdigit(text[i + 2]);
        if (escape) {
            bytes += static_cast<char>(
                g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i] == '_' ? ' ' : text[i];
        }
    }
    return bytes;
}

// The first "?=" at or after a position. Words are looked for left to right, so the last one
// found serves until a word starts past it: a search per word from its start to the text's end
// would make a header of unclosed words quadratic.
class closings
{
public:
    explicit closings(std::string_view text) : text(text) { }

    std::size_t from(std::size_t start)
    {
        if (start < searched || (found != std::string_view::npos && found < start)) {
            searched = start;
            found = text.find("?=", start);
        }
        return found;
    }

private:
    std::string_view text;
    std::size_t searched = std::string_view::npos, found = std::string_view::npos;
};

// The encoded word that starts at `at`: "=?" charset "?" B or Q "?" text "?=", with no space or
// '?' in the text.
std::optional<encoded_word> word_at(std::string_view text, std::size_t at, closings &close)
{
    if (text.compare(at, 2, "=?") != 0)
        return std::nullopt;
    const std::size_t mark = text.find('?', at + 2);
    if (mark == std::string_view::npos || mark == at + 2 || mark + 2 >= text.size()
        || text[mark + 2] != '?')
        return std::nullopt;
    std::string_view charset = text.substr(at + 2, mark - at - 2);
    const char method = g_ascii_toupper(text[mark + 1]);
    const std::size_t start = mark + 3, end = close.from(start);
    if ((method != 'B' && method != 'Q') || end == std::string_view::npos)
        return std::nullopt;
    const std::string_view payload = text.substr(start, end - start);
    for (const char c : charset)
        if (is_space(c) || c == '=')
            return std::nullopt;
    for (const char c : payload)
        if (is_space(c) || c == '?')
            return std::nullopt;
    charset = charset.substr(0, charset.find('*'));
    return encoded_word { std::string(charset),
        method == 'B' ? base64_bytes(payload) : q_bytes(payload), end + 2 };
}

// Calls text(raw bytes) for the stretches outside encoded words and words(UTF-8) for each run of
// encoded words that only whitespace separates, in order.
template<typename Text, typename Words>
void split_words(std::string_view value, Text text, Words words)
{
    std::size_t plain = 0;
    closings close(value);
    for (std::size_t at = value.find("=?"); at != std::string_view::npos;
         at = value.find("=?", at)) {
        std::optional<encoded_word> word = word_at(value, at, close);
        if (!word) {
            at += 2;
            continue;
        }
        text(value.substr(plain, at - plain));
        std::string decoded, charset = word->charset, bytes = word->bytes;
        std::size_t end = word->end;
        for (;;) {
            std::size_t next = end;
            while (next < value.size() && is_space(value[next]))
                ++next;
            std::optional<encoded_word> following = word_at(value, next, close);
            if (!following)
                break;
            if (charset_reading(following->charset) != charset_reading(charset)) {
                decoded += text_to_utf8(bytes, charset);
                charset = following->charset;
                bytes.clear();
            }
            bytes += following->bytes;
            end = following->end;
        }
        decoded += text_to_utf8(bytes, charset);
        words(decoded);
        plain = at = end;
    }
    text(value.substr(plain));
}

std::string unfolded(std::string_view raw)
{
    std::string text;
    text.reserve(raw.size());
    for (const char c : raw)
        if (c != '\r' && c != '\n')
            text += c;
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}
} // namespace

std::string decode_header_text(std::string_view raw)
{
    std::string text;
    const auto add = [&](std::string_view piece) { text += piece; };
    split_words(
        unfolded(raw), [&](std::string_view bytes) { text += text_to_utf8(bytes); }, add);
    return text;
}

std::string decode_header_words_quoted(std::string_view raw)
{
    enum class where { outside, quoted, comment } now = where::outside;
    std::string text;
    const auto plain = [&](std::string_view bytes) {
        const std::string piece = text_to_utf8(bytes);
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '\\' && now != where::outside && i + 1 < piece.size()) {
                text += piece.substr(i, 2);
                ++i;
                continue;
            }
            if (now == where::outside && (c == '"' || c == '('))
                now = c == '"' ? where::quoted : where::comment;
            else if ((now == where::quoted && c == '"') || (now == where::comment && c == ')'))
                now = where::outside;
            text += c;
        }
    };
    const auto words = [&](std::string_view decoded) {
        const bool wrap = now == where::outside;
        if (wrap)
            text += '"';
        for (const char c : decoded) {
            if (c == '\\' || c == '"' || (now == where::comment && (c == '(' || c == ')')))
                text += '\\';
            text += c;
        }
        if (wrap)
            text += '"';
    };
    split_words(unfolded(raw), plain, words);
    return text;
}
