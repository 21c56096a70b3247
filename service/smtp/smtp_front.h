// The SMTP side: sessions on the shared event loop, limits per client address and in all, total
// deadlines per command line, a minimum rate for DATA, and STARTTLS with the API's certificate.
#pragma once

#include "net/connections.h"
#include "net/listener.h"
#include "net/own_networks.h"
#include "smtp/smtp_conversation.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class mail_store;
class tls_config;

struct smtp_front_limits
{
    smtp_limits session;
    std::size_t sessions = 5000; // in all
    std::size_t address_sessions = 20; // from one client address outside our own networks
    std::chrono::milliseconds command { std::chrono::minutes(5) }; // one command line, in all
    std::chrono::milliseconds data { std::chrono::minutes(3) }; // a message, before its rate
    std::size_t data_rate = 1024; // bytes a second at least, beyond the time above
    std::size_t receiving_bytes = 512 << 20; // messages being received, all sessions together
    std::chrono::milliseconds handshake { std::chrono::seconds(10) };
};

class smtp_front
{
public:
    smtp_front(event_loops &loops, const std::string &host, int port, bool reuse_port,
        mail_store &store, tls_config &tls, smtp_front_limits limits, const own_networks &own,
        connections &admitted);

    unsigned short port() const { return listening.port(); }
    void start() { listening.start(); }
    // No new sessions; idle ones close, a message under way is answered first.
    void stop();

private:
    void accepted(listener::tcp::socket socket);

    mail_store &store;
    tls_config &tls;
    const smtp_front_limits limits;
    const own_networks &own;
    connections &admitted; // outlives the event loop, whose sessions leave it as they end
    const std::shared_ptr<std::atomic<std::size_t>> receiving
        = std::make_shared<std::atomic<std::size_t>>(0);
    listener listening;
};
