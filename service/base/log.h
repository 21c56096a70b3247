// The companion service's log: one line per event on standard error; never mail content or cookies.
#pragma once

#include <string>
#include <string_view>

// Writes the line with control characters and backslashes escaped, so that text a client sent can
// neither break a line nor forge one.
void log_event(std::string_view line);

// `text` with control characters (C0, DEL and C1, which some terminals obey as 8-bit codes) and
// every byte that is no part of well-formed UTF-8 written as \xNN per byte, '\' as \\: a line
// is then valid UTF-8, which journald keeps as text rather than as a blob.
std::string escape_controls(std::string_view text);
