// Picture signatures, and data: URIs through glib's base64.
#include "mail/inline_pictures.h"

#include <glib.h>

#include <memory>

std::string picture_type(std::string_view bytes)
{
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        // The length test comes first because substr throws when `at` lies past the end; bytes too
        // short simply don't match.
        return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts("\xff\xd8\xff"))
        return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "image/gif";
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped; the prefix "VP8" covers
    // the lossy, lossless and extended forms.
    if (starts("RIFF") && starts("WEBPVP8", 8))
        return "image/webp";
    return {};
}

std::string picture_uri(std::string_view type, std::string_view bytes)
{
    // GLib allocates the text, so g_free must release it, even if building the string throws.
    const std::unique_ptr<gchar, decltype(&g_free)> base64(
        g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size()), g_free);
    return "data:" + std::string(type) + ";base64," + base64.get();
}
