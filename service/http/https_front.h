// The HTTPS side: TLS, deadlines and keep-alive for the API's requests, one Beast session per
// connection on the shared event loop.
#pragma once

#include "net/connections.h"
#include "net/listener.h"
#include "net/own_networks.h"

#include <chrono>
#include <memory>
#include <string>

class mail_api;
class tls_config;

struct http_limits
{
    std::chrono::milliseconds handshake { std::chrono::seconds(10) }; // in all, not per byte
    std::chrono::milliseconds head { std::chrono::seconds(10) }; // from its first byte
    // A connection waits this long for its next request (its first one too: an idle connection
    // costs a few KiB and no thread); the program asks every 10 s.
    std::chrono::milliseconds keep_alive { std::chrono::seconds(75) };
    std::chrono::milliseconds write { std::chrono::seconds(30) };
    std::size_t body_rate = 4096; // bytes a second at least, after the head's time
};

class https_front
{
public:
    https_front(event_loops &loops, const std::string &host, int port, bool reuse_port,
        tls_config &tls, mail_api &api, http_limits limits, const own_networks &own,
        connections &admitted);

    unsigned short port() const { return listening.port(); }
    void start() { listening.start(); }
    // No new connections; idle ones close, a request under way is answered first.
    void stop();

private:
    void accepted(listener::tcp::socket socket);

    tls_config &tls;
    mail_api &api;
    const http_limits limits;
    const own_networks &own;
    connections &admitted; // outlives the event loop, whose sessions leave it as they end
    listener listening;
};
