// A listening socket that only accepts: the system's full backlog, a pause when the process is out
// of files, and each accepted socket handed on to the next event loop.
#pragma once

#include "net/event_loops.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <string>

class listener
{
public:
    using tcp = boost::asio::ip::tcp;
    // Binds at once (port 0: any free one); throws std::runtime_error saying what failed.
    listener(event_loops &loops, const std::string &host, int port, bool reuse_port,
        std::function<void(tcp::socket)> accepted);

    unsigned short port() const { return bound; }
    void start();
    // On the listener's strand: no more accepts.
    void stop();

private:
    void accept();

    event_loops &loops;
    tcp::acceptor acceptor;
    boost::asio::steady_timer pause;
    std::function<void(tcp::socket)> accepted;
    unsigned short bound = 0;
};
