// TLS on the socket itself: OpenSSL reads and writes the file descriptor, and the event loop only
// waits for it to be ready. An idle connection then holds OpenSSL's session and nothing else
// (SSL_MODE_RELEASE_BUFFERS frees the record buffers between records), where a stream with a
// memory BIO pair keeps four record-sized buffers (some 70 KiB) per connection for its life.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>

#include <memory>
#include <type_traits>

class tls_socket
{
public:
    using error_code = boost::system::error_code;
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // The socket stays its owner's; the context lives as long as this does.
    tls_socket(boost::asio::ip::tcp::socket &socket, std::shared_ptr<boost::asio::ssl::context> c);
    ~tls_socket();
    tls_socket(const tls_socket &) = delete;
    tls_socket &operator=(const tls_socket &) = delete;

    executor_type get_executor() { return socket.get_executor(); }

    template<typename Handler> auto async_handshake(Handler &&handler)
    {
        return start<void(error_code)>([this] { return SSL_do_handshake(ssl); }, handler);
    }

    // Ends the session with a close_notify; the peer's answer is not waited for.
    template<typename Handler> auto async_shutdown(Handler &&handler)
    {
        return start<void(error_code)>([this] { return SSL_shutdown(ssl) >= 0 ? 1 : -1; }, handler);
    }

    template<typename Buffers, typename Handler>
    auto async_read_some(const Buffers &buffers, Handler &&handler)
    {
        const boost::asio::mutable_buffer into = first_of(buffers);
        return start<void(error_code, std::size_t)>(
            [this, into] { return SSL_read(ssl, into.data(), clamp(into.size())); }, handler);
    }

    // The read between requests: the socket waited for first, unless OpenSSL holds a record
    // already, since a read tried first would only find it empty; the read then completes within
    // the wait's own completion, with no turn of the event loop between them.
    template<typename Buffers, typename Handler>
    auto async_read_some_once_readable(const Buffers &buffers, Handler &&handler)
    {
        const boost::asio::mutable_buffer into = first_of(buffers);
        return start<void(error_code, std::size_t)>(
            [this, into] { return SSL_read(ssl, into.data(), clamp(into.size())); }, handler,
            SSL_has_pending(ssl) != 1);
    }

    // The first buffer that holds anything, from where it is: a caller that hands over a reply in
    // one buffer has it sent in as few records as it can be.
    template<typename Buffers, typename Handler>
    auto async_write_some(const Buffers &buffers, Handler &&handler)
    {
        const boost::asio::const_buffer from = first_of(buffers);
        return start<void(error_code, std::size_t)>(
            [this, from] { return SSL_write(ssl, from.data(), clamp(from.size())); }, handler);
    }

    // What the socket takes of `from` now, with no wait: the bytes written, or would_block in
    // `e` when it takes nothing now (an operation started then must be given the same bytes).
    std::size_t write_some_now(boost::asio::const_buffer from, error_code &e);

private:
    // What one call of OpenSSL came to: done, or waiting for the socket.
    struct attempt
    {
        error_code outcome;
        std::size_t size = 0;
        bool wait = false;
        boost::asio::socket_base::wait_type ready = boost::asio::socket_base::wait_read;
    };
    attempt outcome_of(int result);
    // What SSL_get_error reads must be this call's alone; the queue is per thread, and mostly
    // empty already, which is cheaper to find than to clear.
    static void clear_errors()
    {
        if (ERR_peek_error() != 0)
            ERR_clear_error();
    }

    // Calls `step` until OpenSSL no longer wants the socket, then completes once: never from
    // within the call that started the operation.
    template<typename Step, typename Signature> class operation
    {
    public:
        operation(tls_socket &owner, Step step, bool wait_first)
            : owner(owner), step(std::move(step)), wait_first(wait_first)
        {
        }

        template<typename Self> void operator()(Self &self, error_code waited = {})
        {
            if (waited)
                return finish(self, waited, 0);
            const bool first = !started;
            started = true;
            if (first && wait_first)
                return owner.socket.async_wait(
                    boost::asio::socket_base::wait_read, std::move(self));
            clear_errors();
            const attempt a = owner.outcome_of(step());
            if (a.wait)
                return owner.socket.async_wait(a.ready, std::move(self));
            if (!first)
                return finish(self, a.outcome, a.size);
            boost::asio::post(owner.socket.get_executor(),
                [self = std::move(self), a]() mutable { self(a.outcome, a.size); });
        }
        template<typename Self> void operator()(Self &self, error_code e, std::size_t size)
        {
            finish(self, e, size);
        }

    private:
        template<typename Self> void finish(Self &self, error_code e, std::size_t size)
        {
            if constexpr (std::is_same_v<Signature, void(error_code)>)
                self.complete(e);
            else
                self.complete(e, size);
        }

        tls_socket &owner;
        Step step;
        bool started = false; // the first attempt runs within the starting call
        const bool wait_first; // unless the socket is waited for first
    };

    template<typename Signature, typename Step, typename Handler>
    auto start(Step step, Handler &handler, bool wait_first = false)
    {
        return boost::asio::async_compose<Handler, Signature>(
            operation<Step, Signature>(*this, std::move(step), wait_first), handler, socket);
    }

    static int clamp(std::size_t size)
    {
        return static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    }

    template<typename Buffers> static auto first_of(const Buffers &b)
    {
        using buffer = std::conditional_t<
            std::is_convertible_v<decltype(*boost::asio::buffer_sequence_begin(b)),
                boost::asio::mutable_buffer>,
            boost::asio::mutable_buffer, boost::asio::const_buffer>;
        for (auto i = boost::asio::buffer_sequence_begin(b);
             i != boost::asio::buffer_sequence_end(b); ++i)
            if (buffer(*i).size() > 0)
                return buffer(*i);
        return buffer();
    }

    boost::asio::ip::tcp::socket &socket;
    std::shared_ptr<boost::asio::ssl::context> context;
    SSL *ssl = nullptr;
};
