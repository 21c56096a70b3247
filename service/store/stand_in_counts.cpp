// Each counter's places lapse with their mailboxes, as in Redis's own count.
#include "store/stand_in_counts.h"

namespace {
void drop_lapsed(std::map<std::string, long long> &held, long long now)
{
    for (auto at = held.begin(); at != held.end();)
        at = at->second < now ? held.erase(at) : std::next(at);
}
} // namespace

std::string stand_in_counts::reserve(const std::string &counter, const std::string &address,
    std::size_t limit, long long now, long long till)
{
    const std::lock_guard<std::mutex> hold(lock);
    std::map<std::string, long long> &held = places[counter];
    drop_lapsed(held, now);
    if (held.count(address))
        return "held";
    if (held.size() >= limit) {
        if (held.empty())
            places.erase(counter);
        return "full";
    }
    held.emplace(address, till);
    return "added";
}

void stand_in_counts::release(const std::string &counter, const std::string &address)
{
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = places.find(counter);
    if (found == places.end())
        return;
    found->second.erase(address);
    if (found->second.empty())
        places.erase(found);
}

void stand_in_counts::forget_lapsed(long long now)
{
    const std::lock_guard<std::mutex> hold(lock);
    for (auto at = places.begin(); at != places.end();) {
        drop_lapsed(at->second, now);
        at = at->second.empty() ? places.erase(at) : std::next(at);
    }
}
