// Admission by counts under one lock; stops are called outside it, since a stop may end the last
// reference to a connection, whose ticket then leaves.
#include "net/connections.h"

connections::ticket::ticket(ticket &&other) noexcept : owner(other.owner), id(other.id)
{
    other.owner = nullptr;
}

connections::ticket &connections::ticket::operator=(ticket &&other) noexcept
{
    std::swap(owner, other.owner);
    std::swap(id, other.id);
    return *this;
}

connections::ticket::~ticket()
{
    if (owner)
        owner->leave(id);
}

namespace {
// Whether one more from `key` stays within `limit`; an empty key is not counted.
bool room(const std::unordered_map<std::string, std::size_t> &counts, const std::string &key,
    std::size_t limit)
{
    const auto found = counts.find(key);
    return key.empty() || found == counts.end() || found->second < limit;
}

void add(std::unordered_map<std::string, std::size_t> &counts, const std::string &key)
{
    if (!key.empty())
        ++counts[key];
}

void take(std::unordered_map<std::string, std::size_t> &counts, const std::string &key)
{
    if (const auto found = counts.find(key); found != counts.end() && --found->second == 0)
        counts.erase(found);
}
} // namespace

connections::connections(std::size_t o, std::size_t p, std::size_t n)
    : overall(o), per_address(p), per_network(n)
{
}

connections::admission connections::admit(
    const client_info &client, std::function<void()> stop, ticket &out)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (stopping)
        return admission::stopping;
    if (open.size() >= overall)
        return admission::too_many;
    counted_client counted = client.counted();
    if (per_address == 0)
        counted.address.clear();
    if (per_network == 0)
        counted.network.clear();
    if (!room(from, counted.address, per_address))
        return admission::too_many_from_address;
    if (!room(from_network, counted.network, per_network))
        return admission::too_many_from_network;
    add(from, counted.address);
    add(from_network, counted.network);
    const std::uint64_t id = next_id++;
    open.emplace(id, entry { std::move(counted), std::move(stop) });
    out = ticket(this, id);
    return admission::admitted;
}

void connections::leave(std::uint64_t id)
{
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = open.find(id);
    if (found == open.end())
        return;
    take(from, found->second.counted.address);
    take(from_network, found->second.counted.network);
    open.erase(found);
}

void connections::stop_all()
{
    std::vector<std::function<void()>> stops;
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        for (const auto &[id, e] : open)
            stops.push_back(e.stop);
    }
    for (const auto &stop : stops)
        stop();
}

std::size_t connections::count()
{
    const std::lock_guard<std::mutex> hold(lock);
    return open.size();
}
