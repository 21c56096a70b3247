// A least-recently-used list with an index by address, under one lock.
#include "store/mail_cache.h"

// Keeps mail lists by address in recency order, for find() to return while the version matches and
// keep() to evict from the back.
mail_cache::mail_cache(std::size_t entries, std::size_t b)
    : most_entries(entries), most_bytes(b) { }

void mail_cache::drop(place p)
{
    // The list node goes last, since `p` supplies the size and key; callers hold the lock.
    bytes -= p->bytes;
    by_address.erase(p->address);
    order.erase(p);
}

std::optional<std::vector<mail_ptr>> mail_cache::find(const std::string &address, long long version)
{
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = by_address.find(address);
    if (found == by_address.end())
        return std::nullopt;
    if (found->second->version != version) {
        drop(found->second);
        return std::nullopt;
    }
    // Splicing moves the node without invalidating the iterator in the index.
    order.splice(order.begin(), order, found->second);
    return found->second->mails;
}

void mail_cache::keep(const std::string &address, long long version, std::vector<mail_ptr> mails)
{
    std::size_t size = address.size();
    for (const mail_ptr &m : mails)
        size += m->bytes;
    // Refused before anything is evicted, so an oversized list cannot empty the cache.
    if (size > most_bytes || most_entries == 0)
        return;
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = by_address.find(address);
    // The old entry's bytes must not count against its replacement.
    if (found != by_address.end())
        drop(found->second);
    while (!order.empty() && (order.size() >= most_entries || bytes + size > most_bytes))
        drop(std::prev(order.end()));
    order.push_front({ address, version, std::move(mails), size });
    by_address[address] = order.begin();
    bytes += size;
}
