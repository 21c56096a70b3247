// Admission by counts under one lock; stops are called outside it, since a stop may end the last
// reference to a connection, whose ticket then leaves.
#include "connections.h"

#include <stdexcept>

namespace ip = boost::asio::ip;

own_networks::own_networks(std::string_view list)
{
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find(',', at);
        if (end == std::string_view::npos)
            end = list.size();
        const std::string block(list.substr(at, end - at));
        boost::system::error_code bad;
        if (block.find(':') == std::string::npos)
            v4.push_back(ip::make_network_v4(block, bad));
        else
            v6.push_back(ip::make_network_v6(block, bad));
        if (bad)
            throw std::invalid_argument("not a network in CIDR form: " + block);
        at = end + 1;
    }
}

bool own_networks::contains(ip::address address) const
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    if (address.is_v4()) {
        for (const ip::network_v4 &n : v4)
            if (ip::network_v4(address.to_v4(), n.prefix_length()).canonical() == n.canonical())
                return true;
        return false;
    }
    for (const ip::network_v6 &n : v6)
        if (ip::network_v6(address.to_v6(), n.prefix_length()).canonical() == n.canonical())
            return true;
    return false;
}

bool own_networks::client_of(const ip::tcp::socket &socket, client_info &client) const
{
    boost::system::error_code gone;
    const auto peer = socket.remote_endpoint(gone);
    if (gone)
        return false;
    client = { peer.address().to_string(), contains(peer.address()) };
    return true;
}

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
