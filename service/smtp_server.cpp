// The SMTP listener over POSIX sockets; each conversation reads lines with poll() and a deadline.
#include "smtp_server.h"

#include "log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {
constexpr std::size_t max_line = 64 * 1024; // longer lines are no SMTP; the client is dropped

bool send_all(int socket, const std::string &text)
{
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
} // namespace

smtp_server::smtp_server(mail_store &s, smtp_limits l, std::chrono::milliseconds i, std::size_t m)
    : store(s), limits(l), idle(i), max_sessions(m)
{
}

smtp_server::~smtp_server()
{
    stop();
    if (listener >= 0)
        ::close(listener);
}

int smtp_server::bind(const std::string &host, int port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found))
        throw std::runtime_error("smtp: cannot resolve " + host + ": " + gai_strerror(e));
    listener = ::socket(found->ai_family, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = listener >= 0 && ::bind(listener, found->ai_addr, found->ai_addrlen) == 0
        && ::listen(listener, 64) == 0;
    freeaddrinfo(found);
    if (!bound)
        throw std::runtime_error("smtp: cannot listen on " + host + ":" + std::to_string(port)
            + ": " + std::strerror(errno));
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.ss_family == AF_INET6
            ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
            : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

void smtp_server::serve()
{
    while (!stopping) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            if (stopping)
                break;
            continue;
        }
        const std::lock_guard<std::mutex> hold(lock);
        reap();
        if (open.size() >= max_sessions) {
            send_all(client, "421 4.3.2 Too many connections, try again later\r\n");
            ::close(client);
            continue;
        }
        const int yes = 1; // replies are small and the client waits for each one
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        open.insert(client);
        conversation &c = conversations.emplace_back();
        c.thread = std::thread([this, client, &c] { converse(client, c); });
    }
}

void smtp_server::reap()
{
    for (auto c = conversations.begin(); c != conversations.end();) {
        if (c->done) {
            c->thread.join();
            c = conversations.erase(c);
        } else {
            ++c;
        }
    }
}

void smtp_server::stop()
{
    if (stopping.exchange(true))
        return;
    if (listener >= 0)
        ::shutdown(listener, SHUT_RDWR);
    std::list<conversation> running;
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (int socket : open)
            ::shutdown(socket, SHUT_RDWR);
        running.swap(conversations);
    }
    for (conversation &c : running)
        c.thread.join();
}

void smtp_server::converse(int socket, conversation &self)
{
    try {
        talk(socket);
    } catch (const std::exception &e) {
        log_event(std::string("smtp: conversation ended: ") + e.what());
    }
    const std::lock_guard<std::mutex> hold(lock);
    open.erase(socket);
    ::close(socket); // under the lock, so that stop() never shuts down a reused number
    self.done = true;
}

void smtp_server::talk(int socket)
{
    smtp_session session(store, limits);
    std::string buffer;
    bool open_ok = send_all(socket, session.greeting());
    while (open_ok && !stopping) {
        const std::size_t end = buffer.find('\n');
        if (end == std::string::npos) {
            if (buffer.size() > max_line) {
                send_all(socket, "500 5.5.2 Line too long\r\n");
                break;
            }
            pollfd wait { socket, POLLIN, 0 };
            if (::poll(&wait, 1, static_cast<int>(idle.count())) <= 0) {
                send_all(socket, "421 4.4.2 Idle for too long, closing\r\n");
                break;
            }
            char chunk[16384];
            const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string_view line(buffer.data(), end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const smtp_session::reply reply = session.feed(line);
        buffer.erase(0, end + 1);
        if (!reply.text.empty())
            open_ok = send_all(socket, reply.text);
        if (reply.close)
            break;
    }
}
