// The companion service put together: the store, the API on its HTTPS port and SMTP intake on its
// port, both served by one event loop per thread.
#pragma once

#include "http/https_connection.h"
#include "http/mail_api.h"
#include "http/status_connection.h"
#include "mail_intake.h"
#include "net/connections.h"
#include "net/event_loops.h"
#include "net/front.h"
#include "net/tls.h"
#include "smtp/smtp_connection.h"
#include "store/mail_store.h"
#include "store/redis_url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <string>

struct companion_options
{
    bool api = true, smtp = true; // off: this process serves only the other one
    std::string api_host = "127.0.0.1";
    int api_port = 8443; // 0: any free port
    std::string smtp_host = "127.0.0.1";
    int smtp_port = 2525; // 0: any free port
    bool reuse_port = false; // several processes on one port, over a shared store
    std::string domain = "lapse.localhost";
    std::string cert, key; // PEM files
    unsigned threads = 0; // 0: one per core it may run on
    std::string own_networks = "127.0.0.0/8,::1/128";
    std::string proxy_from; // CIDR blocks whose connections open with a PROXY header; none: off
    bool status = false; // the operators' listener: metrics, /livez, /readyz
    std::string status_host = "127.0.0.1";
    int status_port = 9464;
    unsigned address_prefix_v4 = 32, address_prefix_v6 = 64; // what per-address limits count
    unsigned network_prefix_v4 = 24, network_prefix_v6 = 48; // what per-network limits count
    std::string session_key; // empty: random, this process's alone
    std::string store = "memory"; // or redis://HOST:PORT[/DB], rediss://... for TLS
    std::string store_password_file, store_ca; // for Redis: AUTH, and the CA that signed it
    std::size_t connections = 100000; // HTTPS connections open at once, within the open files
    std::size_t address_connections = 100; // HTTPS connections from one client address
    // From one network: room for a NAT of many users, not for one network to take everything.
    std::size_t network_connections = 1000;
    store_limits limits; // of the store
    read_limits reading; // of each mail received
    reply_limits reply;
    http_limits http;
    smtp_connection_limits smtp_limits;
    // Added to the store's clock, so that tests can let mailboxes lapse; none otherwise.
    std::function<std::chrono::seconds()> later;
    // What a message is read into; none: its served form within `reading` and `reply`. Tests make
    // it fail.
    mail_intake::reader read;
};

// The Redis that --store names, with its password and CA read as the options give them; throws
// what the URL or the secret file is wrong in.
redis_endpoint store_endpoint(const companion_options &o);

class companion
{
public:
    // Binds the ports and loads the certificate; throws std::runtime_error saying what failed.
    explicit companion(const companion_options &options);
    ~companion();

    int api_port() const { return https ? https->port() : 0; }
    int smtp_port() const { return smtp ? smtp->port() : 0; }
    int status_port() const { return status ? status->port() : 0; }
    mail_store &mails() { return *store; }
    boost::asio::io_context &io() { return loops.first(); }

    // Serves on every event loop's thread, this one among them, until stop() has ended them.
    void run();
    // From any thread, at any time (before run() too): no new connections, requests under way
    // answered, and the loops end within 1.5 s.
    void stop();
    // New connections get the certificate as the files now hold it.
    void reload_certificates() { tls.reload(); }

private:
    void end_when_quiet(std::chrono::steady_clock::time_point deadline);
    void answer_status(const std::string &path, std::function<void(status_reply)> done);
    // Why the process is not ready to serve, or none when it is.
    void ready(std::function<void(const char *why_not)> done);
    // Calls `done(true)` once every loop has run a handler, or `done(false)` after `patience`.
    void every_loop_answers(std::chrono::milliseconds patience, std::function<void(bool)> done);
    void feed_watchdog(std::chrono::microseconds every);

    const companion_options options;
    connections api_connections, smtp_connections, status_connections; // outlive the loops
    event_loops loops;
    tls_config tls;
    own_networks own;
    std::optional<own_networks> proxies;
    std::unique_ptr<mail_store> store;
    mail_api api;
    // Its readers are waited for, or left holding nothing of ours, before the store and the loops.
    mail_intake intake;
    const receiving_budget receiving { options.smtp_limits.receiving_bytes };
    const status_routes routes;
    std::unique_ptr<front> https, smtp, status;
    boost::asio::strand<boost::asio::io_context::executor_type> control; // starts and stops
    boost::asio::steady_timer ending, watchdog;
    bool stopping = false, listening = false; // on the control strand
};
