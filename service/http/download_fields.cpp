// Attachments served as downloads: RFC 6266's fields, a name with nothing that could end a field,
// name a path or turn the text around, and a type no browser renders in the service's origin.
#include "http/download_fields.h"

#include "base/ascii.h"

#include <string_view>

namespace {
// The name without what a file name should never hold: control characters and the marks that
// turn text around (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); at most 200 bytes, whole
// characters.
std::string shown_name(const std::string &name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size() && out.size() < 200;) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        const std::string_view ch = std::string_view(name).substr(i, length);
        i += length;
        const bool turning = ch == "\u200e" || ch == "\u200f" || (ch >= "\u202a" && ch <= "\u202e")
            || (ch >= "\u2066" && ch <= "\u2069");
        if (c < 0x20 || c == 0x7F || ch == "\u0085" || turning || out.size() + length > 200)
            continue;
        out += ch;
    }
    return out;
}
} // namespace

const char *served_type(const std::string &type)
{
    // Types that a browser shows as what they are and nothing more, whose scripts, if any, it
    // keeps out of the page's origin; text of any kind goes as bytes, since a sniffing or an
    // old browser could take it for HTML.
    static const char *const kept[] = { "application/pdf", "image/png", "image/jpeg", "image/gif",
        "image/webp", "audio/mpeg", "audio/ogg", "video/mp4", "application/zip" };
    for (const char *safe : kept)
        if (type == safe)
            return safe;
    return "application/octet-stream";
}

// RFC 6266 with RFC 8187's filename* for the whole name, and an ASCII filename for old clients:
// no quote, backslash, slash, control or other byte that could end the field or name a path.
std::string download_fields(const std::string &name)
{
    const std::string shown = shown_name(name);
    std::string plain;
    for (const char c : shown) {
        if (c == '/')
            plain += '_';
        else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            plain += c;
    }
    plain.erase(0, plain.find_first_not_of(". "));
    if (plain.empty())
        plain = "attachment";
    return "Content-Disposition: attachment; filename=\"" + plain + "\""
        + (shown.empty() ? "" : "; filename*=UTF-8''" + percent_encoded(shown))
        + "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
          "Content-Security-Policy: sandbox\r\n";
}
