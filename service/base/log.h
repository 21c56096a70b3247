// The companion service's log: one line per event on standard error; never mail content or cookies.
#pragma once

#include <string>
#include <string_view>

// Writes the line with control characters and backslashes escaped, so that text a client sent can
// neither break a line nor forge one. Under systemd, whose journal is then standard error, each
// line opens with its syslog priority ("<3>"), so that `journalctl -p warning` finds the faults.
enum class log_priority { error = 3, warning = 4, info = 6 };
void log_line(log_priority priority, std::string_view line);
// What the service does, as planned.
inline void log_event(std::string_view line)
{
    log_line(log_priority::info, line);
}
// What it copes with, such as a certificate it could not reload or a record it skipped.
inline void log_warning(std::string_view line)
{
    log_line(log_priority::warning, line);
}
// What fails requests or the service: a store it cannot ask, a setting it cannot use.
inline void log_error(std::string_view line)
{
    log_line(log_priority::error, line);
}

// `text` with control characters (C0, DEL and C1, which some terminals obey as 8-bit codes) and
// every byte that is no part of well-formed UTF-8 written as \xNN per byte, '\' as \\: a line
// is then valid UTF-8, which journald keeps as text rather than as a blob.
std::string escape_controls(std::string_view text);
