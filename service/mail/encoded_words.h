// RFC 2047 encoded words in header text, every word kept.
//
// Our own step, not GMime's: GMime 3.2.13, the version Debian 12 ships, drops every word after a
// base64 word that ends in '=' padding when the next word has the same charset (its issue 133,
// fixed upstream in a later release), and it reads each word's bytes on their own, so a character
// split across two words comes out as '?'. This step can go, and GMime's own header decoding take
// its place, once the GMime we build against has that fix and joins adjacent words as bytes; the
// rows "padded base64 words" and "split multi-byte character" in tests/test_mime.cpp show whether
// it does.
#pragma once

#include <string>
#include <string_view>

// An unstructured header value (a subject) as UTF-8 text: unfolded and trimmed, each encoded word
// decoded on its own, adjacent words of one charset joined as bytes before their charset is read
// (so a character split between two words comes out whole), whitespace between adjacent words
// dropped, and raw 8-bit text read by text_to_utf8.
std::string decode_header_text(std::string_view raw);

// A structured header value (an address list, a parameter list) as UTF-8 with each run of encoded
// words decoded into the quoted string it stands in (a decoded comma or '<' stays part of the
// name), so that GMime's parsers, which do the rest, meet no encoded word.
std::string decode_header_words_quoted(std::string_view raw);
