// A connection of the operators' listener: plain HTTP, one GET, for metrics and health.
//
//   refused (too many open)  closed at once
//   a time-out               closed
//   the service stops        an idle wait ends at once; a request under way is answered first
#pragma once

#include "net/connection.h"

#include <functional>
#include <memory>
#include <string>

struct status_reply
{
    int status = 200;
    std::string content_type, body;
};
// What answers a path; it may answer later, on any thread.
using status_routes
    = std::function<void(const std::string &path, std::function<void(status_reply)> done)>;

// The listener's connections at once, and from one client address or network (own networks
// exempt): a scraper elsewhere still finds room while one client holds its share.
constexpr std::size_t status_connections_open = 64;
constexpr std::size_t status_connections_per_client = status_connections_open / 8;

// A connection for an accepted socket; `routes` outlives it.
std::shared_ptr<connection> open_status_connection(
    connection::tcp::socket socket, const status_routes &routes);
