// A count per client address and minute; minutes that have passed make room for new addresses.
#include "base/log_rate.h"

#include "base/log.h"

namespace {
constexpr std::chrono::minutes period { 1 };
}

// Known addresses are looked up first and so keep their own count when the map is full. The
// reference holds until a later sweep erases the entry; admit uses it under the lock.
log_rate::minute &log_rate::of(const std::string &who, clock::time_point now)
{
    if (const auto found = minutes.find(who); found != minutes.end())
        return found->second;
    if (minutes.size() >= addresses && now - swept >= std::chrono::seconds(1)) {
        swept = now; // at most once a second: a sweep reads every address
        for (auto at = minutes.begin(); at != minutes.end();)
            at = now - at->second.start >= period ? minutes.erase(at) : std::next(at);
    }
    if (minutes.size() >= addresses)
        return shared;
    return minutes.try_emplace(who, minute { now }).first->second;
}

std::optional<std::size_t> log_rate::admit(
    const std::string &who, std::size_t per_minute, clock::time_point now)
{
    const std::lock_guard<std::mutex> hold(lock);
    minute &m = of(who, now);
    // A new minute clears `written` but not `held`, which waits for the next line let through.
    if (now - m.start >= period) {
        m.start = now;
        m.written = 0;
    }
    // With per_minute 2, two lines return 0, three more are held, and the first of the next minute
    // returns 3.
    if (m.written >= per_minute) {
        ++m.held;
        return std::nullopt;
    }
    ++m.written;
    const std::size_t held = m.held;
    m.held = 0;
    return held;
}

void log_limited(
    log_rate &rate, const client_info &client, std::size_t per_minute, const std::string &text)
{
    if (client.own)
        return log_event(text);
    if (const auto held = rate.admit(client.address, per_minute))
        log_event(
            text + (*held ? "; " + std::to_string(*held) + " lines before it not logged" : ""));
}
