// Mail text bytes to UTF-8 as careful mail readers read them: no byte is ever dropped unmarked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The declared charset, each byte that fits it not as U+FFFD, unless it fails on most of the bytes
// it had to read (those beyond ASCII, in an ASCII superset). Then, and when none is declared, the
// first of UTF-8, GB18030 and windows-1252 that the bytes fit, else the reading with the fewest
// bytes that fit nothing. Labels are read as WHATWG reads them (iso-8859-1 as windows-1252, gbk as
// GB18030, shift_jis as windows-31J), those naming ASCII as no declaration. A NUL becomes U+FFFD
// as well; the text goes on.
std::string text_to_utf8(std::string_view bytes, std::string_view declared = {});

// Appends the text with each NUL as U+FFFD.
void append_nul_marked(std::string &out, std::string_view text);

// A charset label in the form iconv knows, with the WHATWG readings above; empty for none.
std::string charset_reading(std::string_view label);

// Keeps this thread's converters from the charset open, as we read it and as GMime names it, so
// that GMime, which opens one for each parameter it decodes, finds its module loaded.
void keep_converters_for(std::string_view label);

// How many converters this thread keeps open: at most one for each charset it has read.
std::size_t kept_converter_count();
