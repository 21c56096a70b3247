// lapsemail-service: the temporary-mail protocol over HTTPS, and mail taken in over SMTP.
#include "companion.h"
#include "log.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int signal)
{
    stop_signal = signal;
}
const char usage[] = R"(usage: lapsemail-service [options]
  --api HOST:PORT    HTTPS API address (default 127.0.0.1:8443)
  --smtp HOST:PORT   SMTP address (default 127.0.0.1:2525)
  --domain D         domain of the addresses (default lapse.localhost)
  --cert FILE        server certificate, PEM (default: the one the build made)
  --key FILE         its private key, PEM (default: the one the build made)
  --lapse SECONDS    a mailbox not fetched this long lapses (default 120)
  --help             this text
)";

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "lapsemail-service: %s\n%s", why.c_str(), usage);
    std::exit(2);
}

void split_address(const std::string &text, std::string &host, int &port)
{
    const auto colon = text.rfind(':');
    char *end = nullptr;
    const long number
        = colon == std::string::npos ? -1 : std::strtol(text.c_str() + colon + 1, &end, 10);
    if (colon == 0 || number < 0 || number > 65535 || *end != '\0')
        fail("not a HOST:PORT: " + text);
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = static_cast<int>(number);
}

companion_options parse(int argc, char **argv)
{
    companion_options o;
    o.cert = LAPSEMAIL_PKI_DIR "/server.pem";
    o.key = LAPSEMAIL_PKI_DIR "/server.key";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc)
            fail("unknown option or missing value: " + flag);
        const std::string value = argv[++i];
        if (flag == "--api")
            split_address(value, o.api_host, o.api_port);
        else if (flag == "--smtp")
            split_address(value, o.smtp_host, o.smtp_port);
        else if (flag == "--domain")
            o.domain = value;
        else if (flag == "--cert")
            o.cert = value;
        else if (flag == "--key")
            o.key = value;
        else if (flag == "--lapse" && std::strtol(value.c_str(), nullptr, 10) > 0)
            o.limits.lapse = std::chrono::seconds(std::strtol(value.c_str(), nullptr, 10));
        else
            fail("unknown option or bad value: " + flag + " " + value);
    }
    return o;
}
} // namespace

int main(int argc, char **argv)
{
    const companion_options options = parse(argc, argv);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    try {
        companion service(options);
        // A signal handler may only set a flag; this thread turns it into a stop.
        std::atomic<bool> ended { false };
        std::thread stopper([&] {
            while (!stop_signal && !ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stop_signal)
                log_event(stop_signal == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
            service.stop();
        });
        service.run();
        ended = true;
        stopper.join();
    } catch (const std::exception &e) {
        fail(e.what());
    }
    log_event("stopped");
    return 0;
}
