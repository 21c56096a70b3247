// Binding both ports, running the event loops, and ending them gracefully.
#include "companion.h"

#include "base/log.h"
#include "base/metrics.h"
#include "base/secret_file.h"
#include "http/session_tokens.h"
#include "observed_store.h"
#include "protocol/api_protocol.h"
#include "store/memory_store.h"
#include "store/redis_store.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <systemd/sd-daemon.h>

#include <csignal>
#include <sched.h>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace {
// By default one per core this process may run on: a service confined to some cores (taskset,
// systemd's CPUAffinity=) runs as many loops as it has cores, not as many as the machine has.
unsigned thread_count(unsigned asked)
{
    if (asked)
        return asked;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<mail_store> make_store(const companion_options &o, event_loops &loops)
{
    if (o.store == "memory") {
        memory_store::clock now = std::chrono::steady_clock::now;
        if (o.later)
            now = [later = o.later] { return std::chrono::steady_clock::now() + later(); };
        return std::make_unique<observed_store>(
            std::make_unique<memory_store>(o.domain, o.limits, std::move(now)));
    }
    return std::make_unique<observed_store>(std::make_unique<redis_store>(loops.all(), o.domain,
        o.limits, store_endpoint(o),
        o.later
            ? redis_store::shift([later = o.later] { return std::chrono::milliseconds(later()); })
            : redis_store::shift()));
}

// The reading as the API serves it: a kept attachment's link under the API's own path.
read_limits linked_to_the_api(read_limits reading)
{
    reading.attachment_path = api::attachment_path;
    return reading;
}
} // namespace

redis_endpoint store_endpoint(const companion_options &o)
{
    redis_endpoint endpoint = parse_redis_url(o.store);
    if (!o.store_password_file.empty())
        endpoint.password
            = read_secret(o.store_password_file, "store password", secret_kind::password);
    endpoint.ca = o.store_ca;
    return endpoint;
}

companion::companion(const companion_options &o)
    : options(o), api_connections(o.connections, o.address_connections, o.network_connections),
      smtp_connections(o.smtp_limits.conversations, o.smtp_limits.address_conversations,
          o.smtp_limits.network_conversations),
      status_connections(
          status_connections_open, status_connections_per_client, status_connections_per_client),
      loops(thread_count(o.threads)), tls(o.cert, o.key),
      own(o.own_networks, o.address_prefix_v4, o.address_prefix_v6, o.network_prefix_v4,
          o.network_prefix_v6),
      proxies(o.proxy_from.empty() ? std::nullopt : std::make_optional<own_networks>(o.proxy_from)),
      store(make_store(o, loops)),
      api(*store, o.session_key.empty() ? random_key() : o.session_key, o.reply,
          o.reading.attachment_bytes, o.http.replying_bytes, o.http.address_replying_bytes),
      intake(*store, linked_to_the_api(o.reading), o.reply, loops,
          o.read), // mails are kept as they are served
      routes([this](const std::string &path, std::function<void(status_reply)> done) {
          answer_status(path, std::move(done));
      }),
      control(asio::make_strand(loops.first())), ending(control), watchdog(control)
{
    // OpenSSL writes to the sockets itself: a peer that has gone must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (o.api)
        https = std::make_unique<front>(
            loops, o.api_host, o.api_port, o.reuse_port, own, api_connections,
            [this](front::tcp::socket s, client_info client) {
                return open_https_connection(
                    std::move(s), tls.current(), api, options.http, std::move(client));
            },
            proxies ? &*proxies : nullptr);
    if (o.smtp)
        smtp = std::make_unique<front>(
            loops, o.smtp_host, o.smtp_port, o.reuse_port, own, smtp_connections,
            [this](front::tcp::socket s, client_info client) {
                return open_smtp_connection(std::move(s), intake, tls.current(),
                    options.smtp_limits, receiving, std::move(client));
            },
            proxies ? &*proxies : nullptr);
    if (o.status) // never open to the public: metrics and health are the operators' alone
        status = std::make_unique<front>(loops, o.status_host, o.status_port, o.reuse_port, own,
            status_connections, [this](front::tcp::socket s, client_info) {
                return open_status_connection(std::move(s), routes);
            });
    log_event(std::string("API ")
        + (https ? "on https://" + o.api_host + ":" + std::to_string(https->port()) : "off")
        + ", SMTP " + (smtp ? "on " + o.smtp_host + ":" + std::to_string(smtp->port()) : "off")
        + ", domain " + store->domain() + ", store " + o.store + ", mailboxes lapse "
        + std::to_string(o.limits.lapse.count()) + " s after their last fetch, "
        + std::to_string(loops.size()) + " threads");
}

companion::~companion()
{
    stop();
}

void companion::run()
{
    asio::post(control, [this] {
        if (stopping)
            return;
        if (https)
            https->start();
        if (smtp)
            smtp->start();
        if (status)
            status->start();
        listening = true;
        sd_notify(0, "READY=1");
        std::uint64_t every = 0;
        if (sd_watchdog_enabled(0, &every) > 0)
            feed_watchdog(std::chrono::microseconds(every / 2));
    });
    loops.run();
}

void companion::stop()
{
    asio::post(control, [this] {
        if (stopping)
            return;
        stopping = true;
        sd_notify(0, "STOPPING=1");
        watchdog.cancel();
        if (https)
            https->stop();
        if (smtp)
            smtp->stop();
        if (status)
            status->stop();
        end_when_quiet(std::chrono::steady_clock::now() + std::chrono::milliseconds(1500));
    });
}

void companion::end_when_quiet(std::chrono::steady_clock::time_point deadline)
{
    if (api_connections.count() + smtp_connections.count() == 0
        || std::chrono::steady_clock::now() >= deadline)
        return store->close([this] { loops.stop(); });
    ending.expires_after(std::chrono::milliseconds(10));
    ending.async_wait([this, deadline](boost::system::error_code) { end_when_quiet(deadline); });
}

void companion::every_loop_answers(
    std::chrono::milliseconds patience, std::function<void(bool)> done)
{
    struct round
    {
        std::atomic<unsigned> left { 0 };
        std::atomic<bool> told { false };
        std::function<void(bool)> done;
        void tell(bool all)
        {
            if (!told.exchange(true))
                done(all);
        }
    };
    const auto r = std::make_shared<round>();
    r->left = loops.size();
    r->done = std::move(done);
    for (asio::io_context *loop : loops.all())
        asio::post(*loop, [r] {
            if (--r->left == 0)
                r->tell(true);
        });
    // The caller's loop keeps time, so that a loop that hangs cannot hold back its own verdict.
    asio::io_context *here = loops.here();
    const auto timer = here ? std::make_shared<asio::steady_timer>(*here, patience)
                            : std::make_shared<asio::steady_timer>(control, patience);
    timer->async_wait([r, timer](boost::system::error_code) { r->tell(false); });
}

// systemd restarts a process whose loops stop answering: each ping waits for all of them.
void companion::feed_watchdog(std::chrono::microseconds every)
{
    watchdog.expires_after(every);
    watchdog.async_wait([this, every](boost::system::error_code e) {
        if (e || stopping)
            return;
        every_loop_answers(
            std::chrono::duration_cast<std::chrono::milliseconds>(every), [](bool all) {
                if (all)
                    sd_notify(0, "WATCHDOG=1");
            });
        feed_watchdog(every);
    });
}

void companion::ready(std::function<void(const char *why_not)> done)
{
    asio::dispatch(control, [this, done = std::move(done)] {
        if (!listening || stopping)
            return done(stopping ? "stopping" : "starting");
        // Whether the store answers: a lookup that a live store answers within its deadline.
        store->accepts("readyz@" + store->domain(), [done](mail_store::recipient r) {
            done(r == mail_store::recipient::unavailable ? "store unavailable" : nullptr);
        });
    });
}

void companion::answer_status(const std::string &path, std::function<void(status_reply)> done)
{
    const auto text = [](int status, std::string body) {
        return status_reply { status, "text/plain; charset=utf-8", std::move(body) };
    };
    if (path == "/livez")
        return every_loop_answers(std::chrono::seconds(1), [done, text](bool all) {
            done(all ? text(200, "ok\n") : text(503, "a loop does not answer\n"));
        });
    if (path == "/readyz")
        return ready([done, text](const char *why) {
            done(why ? text(503, std::string(why) + "\n") : text(200, "ok\n"));
        });
    if (path != "/metrics")
        return done(text(404, "/metrics, /livez or /readyz\n"));
    ready([this, done](const char *why) {
        const auto open = [](connections &c) { return static_cast<double>(c.count()); };
        std::vector<metrics::gauge> read {
            { "lapsemail_ready", "1 while listening, not stopping and the store answers", {},
                why ? 0.0 : 1.0 },
            { "lapsemail_connections_open", "Connections open, by port", { { "port", "api" } },
                open(api_connections) },
            { "lapsemail_connections_open", "Connections open, by port", { { "port", "smtp" } },
                open(smtp_connections) },
            { "lapsemail_event_loops", "Event-loop threads", {}, double(loops.size()) },
        };
        store->readings(read);
        done({ 200, "text/plain; version=0.0.4; charset=utf-8", metrics::scrape(read) });
    });
}
