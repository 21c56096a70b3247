// lapsemail-service: the temporary-mail protocol over HTTPS, and mail taken in over SMTP.
#include "base/log.h"
#include "companion.h"
#include "config_check.h"
#include "options.h"

#include <boost/asio/signal_set.hpp>
#include <boost/version.hpp>

#include <gmime/gmime.h>
#include <hiredis/hiredis.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {
// What an exit tells systemd and scripts: the units do not restart a wrong setting, which would
// fail again, while a port in use or a store away may come right.
enum exit_status : int {
    exit_stopped = 0, // on a signal, or --check found nothing wrong
    exit_configuration = 2, // a wrong option or value, or a file the settings name unusable
    exit_start = 3, // the settings are sound but what they name cannot be had: a port, the store
    exit_runtime = 4, // serving failed after the start
};

[[noreturn]] void fail(const std::string &why, exit_status status)
{
    log_error(why);
    std::exit(status);
}

// The libraries as they run, where they say so, and as built otherwise (hiredis and Boost's
// header-only Asio and Beast tell no other).
std::string version_text()
{
    const std::string xml = xmlParserVersion; // "20914" for 2.9.14
    return "lapsemail-service " LAPSEMAIL_VERSION "\n"
        + std::string(OpenSSL_version(OPENSSL_VERSION)) + "\nGMime "
        + std::to_string(gmime_major_version) + "." + std::to_string(gmime_minor_version) + "."
        + std::to_string(gmime_micro_version) + "\nlibxml2 "
        + std::to_string(std::stoi(xml) / 10000) + "." + std::to_string(std::stoi(xml) / 100 % 100)
        + "." + std::to_string(std::stoi(xml) % 100) + "\nhiredis " + std::to_string(HIREDIS_MAJOR)
        + "." + std::to_string(HIREDIS_MINOR) + "." + std::to_string(HIREDIS_PATCH) + "\nBoost "
        + std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000)
        + "." + std::to_string(BOOST_VERSION % 100) + "\n";
}

// --help and --version answer at once, whatever else is given; --check is taken out of the rest.
std::vector<const char *> arguments(int argc, char **argv, bool &check)
{
    std::vector<const char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "--version") {
            std::fputs(word == "--help" ? usage().c_str() : version_text().c_str(), stdout);
            std::exit(exit_stopped);
        }
        if (word == "--check")
            check = true;
        else
            rest.push_back(argv[i]);
    }
    return rest;
}

companion_options parse(const std::vector<const char *> &words)
{
    companion_options defaults;
    defaults.cert = default_cert_file;
    defaults.key = default_key_file;
    try {
        return parse_options(static_cast<int>(words.size()), words.data(), defaults);
    } catch (const bad_option &e) {
        fail(std::string(e.what()) + " (lapsemail-service --help lists the options)",
            exit_configuration);
    }
}

// Every problem, one line each, rather than the first alone: one run of --check finds them all.
void check_settings(const companion_options &options)
{
    const std::vector<std::string> problems = setting_problems(options);
    for (const std::string &problem : problems)
        log_error(problem);
    if (!problems.empty())
        std::exit(exit_configuration);
}

[[noreturn]] void check_store(const companion_options &options)
{
    if (auto problem = store_problem(options, std::chrono::seconds(5)))
        fail(*problem, exit_start);
    std::puts("lapsemail-service: the settings, their files and the store are sound");
    std::exit(exit_stopped);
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

void serve(companion &service)
{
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
    service.run();
}
} // namespace

int main(int argc, char **argv)
{
    // Reading a large message takes several times its size for a moment. Buffers that large are
    // mapped and unmapped on their own, so that the memory goes back to the system afterwards
    // instead of staying in a thread's heap (glibc raises this threshold as it goes otherwise).
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    bool check = false;
    companion_options options = parse(arguments(argc, argv, check));
    check_settings(options);
    if (check)
        check_store(options);
    constexpr std::size_t reserved_files = 64; // listeners, the log, the store, libraries
    const std::size_t files = raise_file_limit();
    const std::size_t room = files > reserved_files ? files - reserved_files : 1;
    // Both sides share the open files: SMTP's sessions first, HTTPS has what they leave.
    options.smtp_limits.conversations = std::min(options.smtp_limits.conversations, room / 2);
    options.connections = std::min(options.connections, room - options.smtp_limits.conversations);
    std::unique_ptr<companion> service;
    try {
        service = std::make_unique<companion>(options);
    } catch (const std::exception &e) {
        fail(std::string("cannot start: ") + e.what(), exit_start);
    }
    log_event("open files up to " + std::to_string(files) + ": room for "
        + std::to_string(options.connections) + " HTTPS connections and "
        + std::to_string(options.smtp_limits.conversations) + " SMTP sessions");
    try {
        serve(*service);
    } catch (const std::exception &e) {
        fail(std::string("stopped on a failure: ") + e.what(), exit_runtime);
    }
    log_event("stopped");
    return exit_stopped;
}
