// The trace: plain lines on standard output, one event per line.
#pragma once

#include <string_view>

// Writes one UTF-8 line and flushes it; safe to call from several threads at once.
void trace(std::string_view line);
