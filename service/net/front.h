// One port of the service: a listener that only accepts, and the connections it admits by their
// counts, each started on its own event loop and stopped with the rest.
#pragma once

#include "net/connection.h"
#include "net/connections.h"
#include "net/listener.h"
#include "net/own_networks.h"

#include <functional>
#include <memory>
#include <string>

class front
{
public:
    using tcp = listener::tcp;
    using make_connection = std::function<std::shared_ptr<connection>(tcp::socket, client_info)>;
    // Binds at once; throws std::runtime_error saying what failed. A connection from one of
    // `proxies` must open with a PROXY header, whose client is then the connection's client.
    front(event_loops &loops, const std::string &host, int port, bool reuse_port,
        const own_networks &own, connections &admitted, make_connection make,
        const own_networks *proxies = nullptr);

    unsigned short port() const { return listening.port(); }
    void start() { listening.start(); }
    // No new connections; each open one ends as its connection's stop says.
    void stop();

private:
    void accepted(listener::tcp::socket socket);
    void admit(listener::tcp::socket socket, const client_info &client);

    const own_networks &own;
    const own_networks *proxies;
    connections &admitted; // outlives the event loops, whose connections leave it as they end
    const make_connection make;
    listener listening;
};
