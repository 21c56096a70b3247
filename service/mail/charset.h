// Mail text bytes to UTF-8 as careful mail readers read them: no byte is ever dropped unmarked.
#pragma once

#include <string>
#include <string_view>

// The declared charset when the bytes fit it; otherwise, and when none is declared, the first of
// UTF-8, GB18030 and windows-1252 that they fit (labels read as WHATWG reads them: iso-8859-1 as
// windows-1252, gb2312 and gbk as GB18030). When no reading fits, the one with the fewest bytes
// that fit nothing, each of those bytes as U+FFFD. A NUL becomes U+FFFD as well; the text goes on.
std::string text_to_utf8(std::string_view bytes, std::string_view declared = {});

// A charset label in the form iconv knows, with the WHATWG readings above; empty for no label.
std::string charset_reading(std::string_view label);

// GMime set up, once for the process; whatever calls GMime calls this first.
void gmime_ready();
