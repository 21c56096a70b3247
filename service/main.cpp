// lapsemail-service: the temporary-mail protocol over HTTPS, and mail taken in over SMTP.
#include "base/log.h"
#include "companion.h"
#include "options.h"

#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {
// A wrong option gets the usage text too; a failure to start does not.
[[noreturn]] void fail(const std::string &why, bool with_usage)
{
    std::fprintf(
        stderr, "lapsemail-service: %s\n%s", why.c_str(), with_usage ? usage().c_str() : "");
    std::exit(2);
}

companion_options parse(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help") {
            std::fputs(usage().c_str(), stdout);
            std::exit(0);
        }
    companion_options defaults;
    defaults.cert = LAPSEMAIL_PKI_DIR "/server.pem";
    defaults.key = LAPSEMAIL_PKI_DIR "/server.key";
    try {
        return parse_options(argc, argv, defaults);
    } catch (const bad_option &e) {
        fail(e.what(), true);
    }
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
    options.smtp_limits.conversations = std::min(options.smtp_limits.conversations, room / 2);
    options.connections = std::min(options.connections, room - options.smtp_limits.conversations);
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
            + std::to_string(options.smtp_limits.conversations) + " SMTP sessions");
        service.run();
    } catch (const std::exception &e) {
        fail(e.what(), false);
    }
    log_event("stopped");
    return 0;
}
