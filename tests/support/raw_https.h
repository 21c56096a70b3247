// A raw TLS connection to the API, for what an HTTP client will not send: requests written byte
// for byte, replies read as they come.
#pragma once

#include "support/https_peer.h"
#include "support/loopback.h"

#include <QtTest>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

struct tls_client
{
    int fd = -1;
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = nullptr;
    // Reads wait `patience` seconds at most.
    explicit tls_client(int port, bool handshake = true, int patience = 5)
        : fd(connect_loopback(port, patience))
    {
        SSL_CTX_load_verify_locations(context, cert_path("ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (handshake)
            QVERIFY(SSL_connect(ssl) == 1);
    }
    ~tls_client()
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    }
    tls_client(const tls_client &) = delete;
    tls_client &operator=(const tls_client &) = delete;
    void send(const std::string &text)
    {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    }
    // Reads until `replies` whole HTTP replies have come, or the peer closes or the patience
    // passes.
    std::string read_replies(int replies)
    {
        std::string got;
        char chunk[4096];
        while (std::count_if(got.begin(), got.end(), [](char c) { return c == '}'; }) < replies) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Whether the peer has closed the connection, without waiting; records that came before
    // (session tickets, a reply) are read and dropped.
    bool gone()
    {
        // Non-blocking for the moment: a record without data (a ticket) must not make SSL_read
        // wait for the next one.
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        bool closed = false;
        pollfd ready { fd, POLLIN, 0 };
        char chunk[4096];
        while (!closed && ::poll(&ready, 1, 0) == 1) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            const int why = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
            closed
                = why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL || why == SSL_ERROR_SSL;
            if (why == SSL_ERROR_WANT_READ)
                break;
        }
        ::fcntl(fd, F_SETFL, flags);
        return closed;
    }
};

// A form POST as the program sends one, with the session's cookie when there is one.
inline std::string post(
    const std::string &path, const std::string &body, const std::string &cookie = {})
{
    return "POST " + path
        + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n")
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One whole HTTP reply's body: as many bytes after the head as its Content-Length says.
inline std::string whole_reply(tls_client &raw)
{
    std::string got;
    char chunk[16384];
    std::size_t end = std::string::npos, length = 0;
    while (end == std::string::npos || got.size() < end + 4 + length) {
        const int n = SSL_read(raw.ssl, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(n));
        if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t field = got.find("Content-Length: ");
            length = field < end ? std::stoul(got.substr(field + 16)) : 0;
        }
    }
    return end == std::string::npos ? got : got.substr(end + 4);
}
