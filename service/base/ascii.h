// Text forms that are ASCII's alone: protocol words compare without case, bytes shown as hex.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// ASCII letters in lower case, every other byte as it is (no locale: UTF-8 stays whole).
inline std::string ascii_lower(std::string_view text)
{
    std::string low(text);
    for (char &c : low)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return low;
}

// Each byte as two lower-case hex digits.
inline std::string hex_text(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Every byte but RFC 3986's unreserved ones (letters, digits, "-._~") as %XX: a path segment or
// an RFC 8187 value from any text, UTF-8 kept as its bytes.
inline std::string percent_encoded(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_'
            || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}
