// An HTTPS connection of the API: TLS, deadlines and keep-alive around the API's requests.
//
//   refused (too many open)  closed at once, before TLS
//   a time-out               the stage under way ends and the connection closes
//   the service stops        an idle wait ends at once; a request under way is answered first,
//                            then the connection closes
#pragma once

#include "base/client_info.h"
#include "net/connection.h"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

class mail_api;

struct http_limits
{
    std::chrono::milliseconds handshake { std::chrono::seconds(10) }; // in all, not per byte
    std::chrono::milliseconds head { std::chrono::seconds(10) }; // from its first byte
    // A connection waits this long for its next request (its first one too: an idle connection
    // costs a few KiB and no thread); the program asks every 10 s.
    std::chrono::milliseconds keep_alive { std::chrono::seconds(75) };
    std::chrono::milliseconds write { std::chrono::seconds(30) };
    std::size_t body_rate = 4096; // bytes a second at least, after the head's time
    std::size_t head_bytes = 8 << 10; // a request's line and fields; past it, 431
    std::size_t body_bytes = 64 << 10; // a request's body (a form); past it, 413
    // Fetch replies made and not yet sent, all connections together: a client that reads
    // nothing keeps its reply until `write` has passed.
    std::size_t replying_bytes = 256 << 20;
    // Of those, what one client address, and one network, may hold (own networks exempt): a few
    // downloads of the largest attachment, so that one client's stalled replies leave room for
    // everyone else's.
    std::size_t address_replying_bytes = 32 << 20;
};

// A connection for an accepted socket; `api` and `limits` outlive it.
std::shared_ptr<connection> open_https_connection(connection::tcp::socket socket,
    std::shared_ptr<boost::asio::ssl::context> tls, mail_api &api, const http_limits &limits,
    client_info client);
