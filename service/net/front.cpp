// Admission happens on the listener's strand, or after a proxy's header on the socket's loop;
// the connection then runs on its own loop alone.
#include "net/front.h"

#include "net/proxy_header.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>

namespace {
using tcp = listener::tcp;
using error_code = boost::system::error_code;
// A proxy sends its header at once: one that does not within this is cut off.
constexpr std::chrono::seconds header_time { 5 };

// Reads a PROXY header and not one byte past it, since what follows is the client's own: the
// shortest header first, then what its kind says is left (version 2: its length; version 1: up
// to its line end, a byte at a time).
struct header_read : std::enable_shared_from_this<header_read>
{
    header_read(tcp::socket s, std::function<void(tcp::socket, proxy_header)> d)
        : socket(std::move(s)), deadline(socket.get_executor()), done(std::move(d))
    {
    }

    void start()
    {
        deadline.expires_after(header_time);
        deadline.async_wait([self = shared_from_this()](error_code e) {
            if (!e)
                self->socket.close();
        });
        more(15); // "PROXY UNKNOWN\r\n"
    }

    void more(std::size_t wanted)
    {
        boost::asio::async_read(socket, boost::asio::buffer(bytes.data() + size, wanted - size),
            [self = shared_from_this()](error_code e, std::size_t n) {
                self->size += n;
                if (e) {
                    self->deadline.cancel();
                    return;
                }
                self->next();
            });
    }

    void next()
    {
        const proxy_header header = read_proxy_header(bytes.data(), size);
        if (header.read == proxy_header::state::incomplete)
            return more(header.length);
        deadline.cancel();
        if (header.read == proxy_header::state::whole)
            done(std::move(socket), header);
    }

    tcp::socket socket;
    boost::asio::steady_timer deadline;
    std::function<void(tcp::socket, proxy_header)> done;
    std::array<unsigned char, max_proxy_header> bytes {};
    std::size_t size = 0;
};
} // namespace

front::front(event_loops &loops, const std::string &host, int port, bool reuse_port,
    const own_networks &o, connections &a, make_connection m, const own_networks *p)
    : own(o), proxies(p), admitted(a), make(std::move(m)),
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
    error_code gone;
    const auto peer = socket.remote_endpoint(gone);
    if (gone)
        return;
    if (!proxies || !proxies->contains(peer.address()))
        return admit(std::move(socket), own.client_for(peer.address()));
    // The header's client stands for the proxy in every limit and log line; a proxy's own
    // connection (a health check) counts as the proxy. Without a header: closed.
    std::make_shared<header_read>(std::move(socket),
        [this, proxy = peer.address()](tcp::socket s, proxy_header header) {
            admit(std::move(s), own.client_for(header.client.value_or(proxy)));
        })
        ->start();
}

void front::admit(listener::tcp::socket socket, const client_info &client)
{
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
