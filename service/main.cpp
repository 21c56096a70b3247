// lapsemail-service: the temporary-mail protocol over HTTPS, and mail taken in over SMTP.
#include "base/log.h"
#include "base/secret_file.h"
#include "companion.h"
#include "net/listener.h"

#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {
const char usage[] = R"(usage: lapsemail-service [options]
  --api HOST:PORT|off        HTTPS API address (default 127.0.0.1:8443); [::]:PORT takes IPv4 too
  --smtp HOST:PORT|off       SMTP address (default 127.0.0.1:2525)
  --domain D                 domain of the addresses (default lapse.localhost)
  --cert FILE, --key FILE    certificate chain and key, PEM, for HTTPS and STARTTLS (default: the
                             ones the build made); read again on SIGHUP
  --threads N                event-loop threads (default: one per core it may run on)
  --reuse-port               let several processes listen on the same ports (a shared store only)
  --own-networks CIDR,...    clients exempt from the per-address limits
                             (default 127.0.0.0/8,::1/128)
  --lapse SECONDS            a mailbox lapses this long after its last fetch (default 120)
  --store memory|URL         where mailboxes live (default memory, this process's alone);
                             redis://HOST:PORT[/DB], or rediss://... for TLS, shares them
  --store-password-file FILE Redis password (AUTH); one trailing newline is dropped
  --store-ca FILE            CA certificates, PEM, that rediss:// trusts (default: the system's)
  --session-key-file FILE    32 or more bytes that sign sessions, the same for every process
                             (default: random, this process's alone); e.g.
                             head -c 32 /dev/urandom > FILE
                             Secret files must not be readable by others.
Limits (sizes in bytes; a K, M or G suffix multiplies by 1024, 1024^2, 1024^3):
  --mail-bytes N             largest message taken over SMTP (default 10M)
  --mailbox-bytes N          mail kept per mailbox, the oldest dropped first (default 16M)
  --store-bytes N            mail kept in all; past it, SMTP answers 452 (default 1G)
  --mailbox-mails N          mails kept per mailbox, the oldest dropped first (default 200)
  --mailboxes N              live mailboxes in all (default 10000)
  --session-mailboxes N      live mailboxes one session may hold (default 5)
  --address-mailboxes N      live mailboxes claimed from one client address (default 50)
  --connections N            HTTPS connections open at once (default: as many as the open-file
                             limit leaves beside the SMTP sessions)
  --smtp-sessions N          SMTP sessions open at once (default 5000, at most half the
                             open-file limit)
  --address-sessions N       SMTP sessions from one client address (default 20)
  --receiving-bytes N        messages being received, all sessions together; past it, the
                             message under way is answered 452 (default 512M)
  --reply-bytes N            largest fetch reply (default 4M)
  --body-bytes N             largest body served of one mail; longer ones are cut (default 1M)
  --header-bytes N           largest subject, sender or recipient served (default 64K)
  --help                     this text
Deadlines: a TLS handshake 10 s; an HTTP request head 10 s from its first byte; a connection waits
75 s for its next request; an SMTP command line 5 min in all; a message 3 min plus 1 s per KiB received.
)";

// A wrong option gets the usage text too; a failure to start does not.
[[noreturn]] void fail(const std::string &why, bool with_usage = true)
{
    std::fprintf(stderr, "lapsemail-service: %s\n%s", why.c_str(), with_usage ? usage : "");
    std::exit(2);
}

std::size_t number(const std::string &flag, const std::string &text)
{
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    std::size_t unit = 1;
    if (*end && std::string("KMG").find(*end) != std::string::npos && end[1] == '\0')
        unit = std::size_t(1) << (10 * (std::string("KMG").find(*end++) + 1));
    if (end == text.c_str() || *end != '\0' || value == 0 || text[0] == '-')
        fail("not a positive number for " + flag + ": " + text);
    return static_cast<std::size_t>(value) * unit;
}

std::string session_key(const std::string &path)
{
    try {
        std::string key = read_secret(path, "session key", secret_kind::key);
        if (key.size() < 32)
            fail("the session key file " + path + " holds fewer than 32 bytes");
        return key;
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

void address(const std::string &text, bool &on, std::string &host, int &port)
{
    on = text != "off";
    if (!on)
        return;
    try {
        split_host_port(text, host, port);
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

companion_options parse(int argc, char **argv)
{
    companion_options o;
    o.cert = LAPSEMAIL_PKI_DIR "/server.pem";
    o.key = LAPSEMAIL_PKI_DIR "/server.key";
    const auto size = [](std::size_t &target) {
        return
            [&target](const std::string &flag, const std::string &v) { target = number(flag, v); };
    };
    using setter = std::function<void(const std::string &, const std::string &)>;
    const std::pair<const char *, setter> flags[] = {
        { "--api", [&](auto &, auto &v) { address(v, o.api, o.api_host, o.api_port); } },
        { "--smtp", [&](auto &, auto &v) { address(v, o.smtp, o.smtp_host, o.smtp_port); } },
        { "--domain", [&](auto &, auto &v) { o.domain = v; } },
        { "--cert", [&](auto &, auto &v) { o.cert = v; } },
        { "--key", [&](auto &, auto &v) { o.key = v; } },
        { "--threads", [&](auto &f, auto &v) { o.threads = static_cast<unsigned>(number(f, v)); } },
        { "--own-networks", [&](auto &, auto &v) { o.own_networks = v; } },
        { "--store", [&](auto &, auto &v) { o.store = v; } },
        { "--store-password-file", [&](auto &, auto &v) { o.store_password_file = v; } },
        { "--store-ca", [&](auto &, auto &v) { o.store_ca = v; } },
        { "--session-key-file", [&](auto &, auto &v) { o.session_key = session_key(v); } },
        { "--lapse",
            [&](auto &f, auto &v) { o.limits.lapse = std::chrono::seconds(number(f, v)); } },
        { "--mail-bytes", size(o.smtp_limits.conversation.max_message) },
        { "--mailbox-bytes", size(o.limits.mailbox_bytes) },
        { "--store-bytes", size(o.limits.store_bytes) },
        { "--mailbox-mails", size(o.limits.max_mails) },
        { "--mailboxes", size(o.limits.max_mailboxes) },
        { "--session-mailboxes", size(o.limits.session_mailboxes) },
        { "--address-mailboxes", size(o.limits.address_mailboxes) },
        { "--connections", size(o.connections) },
        { "--smtp-sessions", size(o.smtp_limits.sessions) },
        { "--address-sessions", size(o.smtp_limits.address_sessions) },
        { "--receiving-bytes", size(o.smtp_limits.receiving_bytes) },
        { "--reply-bytes", size(o.reply.reply_bytes) },
        { "--body-bytes", size(o.reply.body_bytes) },
        { "--header-bytes", size(o.reply.header_bytes) },
    };
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (flag == "--reuse-port") {
            o.reuse_port = true;
            continue;
        }
        const auto known = std::find_if(std::begin(flags), std::end(flags),
            [&](const auto &entry) { return flag == entry.first; });
        if (known == std::end(flags) || i + 1 >= argc)
            fail("unknown option or missing value: " + flag);
        known->second(flag, argv[++i]);
    }
    if (!o.api && !o.smtp)
        fail("--api off and --smtp off leave nothing to serve");
    if (o.reply.reply_bytes < o.reply.body_bytes + 3 * o.reply.header_bytes + 1024)
        fail("--reply-bytes must hold one mail: --body-bytes, three --header-bytes and 1K");
    return o;
}

// Each connection is a file: the soft limit goes up to the hard one.
std::size_t raise_file_limit()
{
    rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    return static_cast<std::size_t>(files.rlim_cur);
}
} // namespace

int main(int argc, char **argv)
{
    // Reading a large message takes several times its size for a moment. Buffers that large are
    // mapped and unmapped on their own, so that the memory goes back to the system afterwards
    // instead of staying in a thread's heap (glibc raises this threshold as it goes otherwise).
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    companion_options options = parse(argc, argv);
    constexpr std::size_t reserved_files = 64; // listeners, the log, the store, libraries
    const std::size_t files = raise_file_limit();
    const std::size_t room = files > reserved_files ? files - reserved_files : 1;
    // Both sides share the open files: SMTP's sessions first, HTTPS has what they leave.
    options.smtp_limits.sessions = std::min(options.smtp_limits.sessions, room / 2);
    options.connections = std::min(options.connections, room - options.smtp_limits.sessions);
    try {
        companion service(options);
        // Installed before the loop runs: a stop that comes during start-up waits for it.
        boost::asio::signal_set signals(service.io(), SIGINT, SIGTERM, SIGHUP);
        std::function<void(const boost::system::error_code &, int)> on_signal
            = [&](const boost::system::error_code &e, int number) {
                  if (e)
                      return;
                  if (number == SIGHUP) {
                      service.reload_certificates();
                      return signals.async_wait(on_signal);
                  }
                  log_event(number == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
                  service.stop();
              };
        signals.async_wait(on_signal);
        log_event("open files up to " + std::to_string(files) + ": room for "
            + std::to_string(options.connections) + " HTTPS connections and "
            + std::to_string(options.smtp_limits.sessions) + " SMTP sessions");
        service.run();
    } catch (const std::exception &e) {
        fail(e.what(), false);
    }
    log_event("stopped");
    return 0;
}
