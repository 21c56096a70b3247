// One lock keeps lines from the API and SMTP threads whole.
#include "log.h"

#include <cstdio>
#include <mutex>

void log_event(std::string_view line)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    std::fprintf(stderr, "lapsemail-service: %.*s\n", static_cast<int>(line.size()), line.data());
}
