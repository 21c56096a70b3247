// Admission happens on the listener's strand; the connection then runs on its own loop alone.
#include "net/front.h"

#include <boost/asio/post.hpp>

front::front(event_loops &loops, const std::string &host, int port, bool reuse_port,
    const own_networks &o, connections &a, make_connection m)
    : own(o), admitted(a), make(std::move(m)),
      listening(loops, host, port, reuse_port,
          [this](listener::tcp::socket s) { accepted(std::move(s)); })
{
}

void front::stop()
{
    listening.stop();
    admitted.stop_all();
}

void front::accepted(listener::tcp::socket socket)
{
    client_info client;
    if (!own.client_of(socket, client))
        return;
    const std::shared_ptr<connection> opened = make(std::move(socket), client);
    connections::ticket held;
    const std::weak_ptr<connection> weak = opened;
    const connections::admission outcome = admitted.admit(
        client,
        [weak] {
            if (const auto c = weak.lock())
                c->stop();
        },
        held);
    boost::asio::post(opened->executor(), [opened, outcome, held = std::move(held)]() mutable {
        opened->run(outcome, std::move(held));
    });
}
