// The companion service's log: one line per event on standard error; never mail content or cookies.
#pragma once

#include <string_view>

void log_event(std::string_view line);
