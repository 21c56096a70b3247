// The accept loop shared by the HTTPS and SMTP fronts.
#include "net/listener.h"

#include "base/log.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace asio = boost::asio;

listener::listener(event_loops &l, const std::string &host, int port, bool reuse_port,
    std::function<void(tcp::socket)> a)
    : loops(l), acceptor(asio::make_strand(l.first())), pause(acceptor.get_executor()),
      accepted(std::move(a))
{
    const std::string where = host + ":" + std::to_string(port);
    try {
        const tcp::endpoint at = *tcp::resolver(l.first())
                                      .resolve(host, std::to_string(port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service)
                                      .begin();
        acceptor.open(at.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (at.address().is_v6()) // [::] takes IPv4 clients too
            acceptor.set_option(asio::ip::v6_only(false));
        if (reuse_port) {
            const int yes = 1;
            ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        }
        acceptor.bind(at);
        acceptor.listen(INT_MAX); // the kernel takes it down to net.core.somaxconn
        bound = acceptor.local_endpoint().port();
    } catch (const boost::system::system_error &e) {
        throw std::runtime_error("cannot listen on " + where + ": " + e.code().message());
    }
}

void listener::start()
{
    asio::dispatch(acceptor.get_executor(), [this] { accept(); });
}

void listener::stop()
{
    asio::dispatch(acceptor.get_executor(), [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        pause.cancel();
    });
}

void listener::accept()
{
    acceptor.async_accept(loops.next(), [this](boost::system::error_code e, tcp::socket s) {
        if (e == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (e == asio::error::no_descriptors || e == asio::error::no_buffer_space
            || e == asio::error::no_memory) {
            // Out of files: the backlog holds the clients while open connections end.
            log_warning("accept paused: " + e.message());
            pause.expires_after(std::chrono::milliseconds(100));
            pause.async_wait([this](boost::system::error_code waited) {
                if (!waited)
                    accept();
            });
            return;
        }
        if (!e) {
            s.set_option(tcp::no_delay(true), e); // replies are small and each is waited for
            accepted(std::move(s));
        }
        accept();
    });
}
