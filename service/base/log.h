// The companion service's log: one line per event on standard error; never mail content or cookies.
#pragma once

#include <string>
#include <string_view>

// Writes the line with control characters and backslashes escaped, so that text a client sent can
// neither break a line nor forge one.
void log_event(std::string_view line);

// `text` with bytes below 0x20, 0x7f and '\' written as \xNN and \\.
std::string escape_controls(std::string_view text);
