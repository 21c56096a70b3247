// Pictures a mail's HTML shows from its own parts, served in place as data: URIs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Largest picture served inline, decoded; the program shows none larger either.
constexpr std::size_t inline_picture_bytes = 512 << 10;

// The picture type that the bytes' own signature shows (image/png, image/jpeg, image/gif or
// image/webp), whatever the part declares; empty for anything else.
std::string picture_type(std::string_view bytes);

// The picture as a data: URI, base64.
std::string picture_uri(std::string_view type, std::string_view bytes);
