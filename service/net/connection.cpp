// The shared steps of a connection's life: admission, deadline, stop and the lingering close.
#include "net/connection.h"

#include "net/tls_socket.h"

#include <boost/asio/dispatch.hpp>

#include <array>

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// `this` in the deadline is safe: run() makes the connection its owner, and a deadline whose
// owner has gone runs nothing.
connection::connection(tcp::socket s)
    : socket(std::move(s)), due(socket.get_executor(), [this] {
          timed_out = true;
          error_code ignored;
          socket.cancel(ignored);
      })
{
}

void connection::run(connections::admission admission, connections::ticket admitted)
{
    due.belongs_to(weak_from_this());
    ticket = std::move(admitted);
    if (admission == connections::admission::admitted)
        return begin();
    refuse(admission);
}

void connection::stop()
{
    asio::dispatch(socket.get_executor(), [self = shared_from_this()] {
        self->stopping = true;
        error_code ignored;
        if (!self->answering)
            self->socket.cancel(ignored);
    });
}

void connection::arm(deadline::clock::time_point when)
{
    timed_out = false;
    due.arm(when);
}

boost::system::error_code connection::stage_error(boost::system::error_code e) const
{
    return e == asio::error::operation_aborted && timed_out ? asio::error::timed_out : e;
}

void connection::close(tls_socket *tls, bool linger)
{
    // One second for the close_notify and the drain together: a client that neither reads nor
    // closes holds the connection no longer.
    arm(std::chrono::seconds(1));
    const auto half_close = [self = shared_from_this(), linger](error_code) {
        error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Nothing to wait for, or the second is spent: the client never took our close_notify,
        // so draining would only wait out a deadline already past.
        if (!linger || self->timed_out)
            return self->socket.close(ignored);
        self->drain();
    };
    if (tls)
        return tls->async_shutdown(half_close);
    half_close({});
}

// Reads and drops until the client closes or the deadline cancels the read, so that the kernel
// never meets unread bytes at the close and resets the connection.
void connection::drain()
{
    auto dropped = std::make_shared<std::array<char, 4096>>();
    socket.async_read_some(
        asio::buffer(*dropped), [self = shared_from_this(), dropped](error_code e, std::size_t) {
            if (!e)
                return self->drain();
            error_code ignored;
            self->socket.close(ignored);
        });
}
