// OpenSSL's non-blocking calls on the descriptor, retried when the event loop says it is ready.
#include "net/tls_socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <stdexcept>

namespace asio = boost::asio;

tls_socket::tls_socket(asio::ip::tcp::socket &s, std::shared_ptr<asio::ssl::context> c)
    : socket(s), context(std::move(c)), ssl(SSL_new(context->native_handle()))
{
    error_code failed;
    socket.non_blocking(true, failed);
    if (!ssl || failed || SSL_set_fd(ssl, static_cast<int>(socket.native_handle())) != 1)
        throw std::runtime_error("cannot start TLS on a connection");
    SSL_set_accept_state(ssl);
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record in one read rather than its header and then its body. What OpenSSL reads ahead
    // is never left waiting: a read is tried before its socket is waited for, and the wait between
    // requests ends at once while OpenSSL holds a record (async_read_some_once_readable).
    SSL_set_read_ahead(ssl, 1);
}

tls_socket::~tls_socket()
{
    SSL_free(ssl);
}

std::size_t tls_socket::write_some_now(asio::const_buffer from, error_code &e)
{
    clear_errors();
    const attempt a = outcome_of(SSL_write(ssl, from.data(), clamp(from.size())));
    e = a.wait ? asio::error::would_block : a.outcome;
    return a.size;
}

tls_socket::attempt tls_socket::outcome_of(int result)
{
    attempt a;
    if (result > 0) {
        a.size = static_cast<std::size_t>(result);
        return a;
    }
    const int why = SSL_get_error(ssl, result);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        a.wait = true;
        a.ready = why == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                             : asio::socket_base::wait_write;
        return a;
    }
    const unsigned long error = ERR_get_error();
    if (why == SSL_ERROR_SSL && error)
        a.outcome = error_code(static_cast<int>(error), asio::error::get_ssl_category());
    else
        a.outcome = asio::error::eof; // a close_notify, or the peer gone
    return a;
}
