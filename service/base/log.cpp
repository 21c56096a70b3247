// One lock keeps lines from the event-loop threads whole.
#include "base/log.h"

#include <cstdio>
#include <mutex>

std::string escape_controls(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void log_event(std::string_view line)
{
    const std::string safe = escape_controls(line);
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    std::fprintf(stderr, "lapsemail-service: %s\n", safe.c_str());
}
