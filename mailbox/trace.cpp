// The trace: one lock keeps lines from two threads whole.
#include "trace.h"

#include <cstdio>
#include <mutex>

void trace(std::string_view line)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
