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

connections::connections(std::size_t o, std::size_t p) : overall(o), per_address(p) { }

connections::admission connections::admit(
    const std::string &address, bool own, std::function<void()> stop, ticket &out)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (stopping)
        return admission::stopping;
    if (open.size() >= overall)
        return admission::too_many;
    const std::string counted = own || per_address == 0 ? std::string() : address;
    if (!counted.empty() && from[counted] >= per_address)
        return admission::too_many_from_address;
    if (!counted.empty())
        ++from[counted];
    const std::uint64_t id = next_id++;
    open.emplace(id, entry { counted, std::move(stop) });
    out = ticket(this, id);
    return admission::admitted;
}

void connections::leave(std::uint64_t id)
{
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = open.find(id);
    if (found == open.end())
        return;
    if (!found->second.address.empty() && --from[found->second.address] == 0)
        from.erase(found->second.address);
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
