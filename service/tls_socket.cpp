// OpenSSL's non-blocking calls on the descriptor, retried when the event loop says it is ready.
#include "tls_socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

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
}

tls_socket::~tls_socket()
{
    SSL_free(ssl);
}

void tls_socket::drive(attempt step, completion done, bool first)
{
    ERR_clear_error(); // the queue is per thread, and this connection may move between threads
    const int result = step();
    error_code outcome;
    if (result <= 0) {
        const int why = SSL_get_error(ssl, result);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            socket.async_wait(why == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                         : asio::socket_base::wait_write,
                [this, step = std::move(step), done = std::move(done)](error_code e) mutable {
                    if (e)
                        return done(e, 0);
                    drive(std::move(step), std::move(done), false);
                });
            return;
        }
        const unsigned long error = ERR_get_error();
        if (why == SSL_ERROR_SSL && error)
            outcome = error_code(static_cast<int>(error), asio::error::get_ssl_category());
        else
            outcome = asio::error::eof; // a close_notify, or the peer gone
    }
    const std::size_t size = result > 0 ? static_cast<std::size_t>(result) : 0;
    if (!first)
        return done(outcome, size);
    asio::post(
        socket.get_executor(), [done = std::move(done), outcome, size] { done(outcome, size); });
}
