// TLS on the socket itself: OpenSSL reads and writes the file descriptor, and the event loop only
// waits for it to be ready. An idle connection then holds OpenSSL's session and nothing else
// (SSL_MODE_RELEASE_BUFFERS frees the record buffers between records), where a stream with a
// memory BIO pair keeps four record-sized buffers (some 70 KiB) per connection for its life.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>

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

    template<typename Handler> void async_handshake(Handler &&handler)
    {
        drive([this] { return SSL_do_handshake(ssl); }, shared(std::forward<Handler>(handler)));
    }

    // Ends the session with a close_notify; the peer's answer is not waited for.
    template<typename Handler> void async_shutdown(Handler &&handler)
    {
        drive([this] { return SSL_shutdown(ssl) >= 0 ? 1 : -1; },
            shared(std::forward<Handler>(handler)));
    }

    template<typename Buffers, typename Handler>
    auto async_read_some(const Buffers &buffers, Handler &&handler)
    {
        return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto done, const Buffers &b) {
                const boost::asio::mutable_buffer into = first_of(b);
                drive([this, into] { return SSL_read(ssl, into.data(), clamp(into.size())); },
                    shared_sized(std::move(done)));
            },
            handler, buffers);
    }

    // All of the buffers in one SSL_write, so that a reply goes out as few records as it can.
    template<typename Buffers, typename Handler>
    auto async_write_some(const Buffers &buffers, Handler &&handler)
    {
        return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto done, const Buffers &b) {
                auto bytes = std::make_shared<std::string>(boost::asio::buffer_size(b), '\0');
                boost::asio::buffer_copy(boost::asio::buffer(*bytes), b);
                drive([this, bytes] { return SSL_write(ssl, bytes->data(), clamp(bytes->size())); },
                    shared_sized(std::move(done)));
            },
            handler, buffers);
    }

private:
    using completion = std::function<void(error_code, std::size_t)>;
    using attempt = std::function<int()>;

    // Calls `step` until OpenSSL no longer wants the socket, then completes once: never from
    // within the call that started the operation.
    void drive(attempt step, completion done, bool first = true);
    static int clamp(std::size_t size)
    {
        return static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    }

    template<typename Buffers> static boost::asio::mutable_buffer first_of(const Buffers &b)
    {
        for (auto i = boost::asio::buffer_sequence_begin(b);
             i != boost::asio::buffer_sequence_end(b); ++i)
            if (boost::asio::mutable_buffer(*i).size() > 0)
                return *i;
        return {};
    }
    template<typename Handler> static completion shared(Handler &&h)
    {
        auto kept = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
        return [kept](error_code e, std::size_t) { (*kept)(e); };
    }
    template<typename Handler> static completion shared_sized(Handler &&h)
    {
        auto kept = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
        return [kept](error_code e, std::size_t n) { (*kept)(e, n); };
    }

    boost::asio::ip::tcp::socket &socket;
    std::shared_ptr<boost::asio::ssl::context> context;
    SSL *ssl = nullptr;
};
