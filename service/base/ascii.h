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
