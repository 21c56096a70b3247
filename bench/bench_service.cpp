// The companion service: SMTP intake with 8 senders, a fetch of a full mailbox, and its memory.
#include "bench_table.h"
#include "companion.h"
#include "service_client.h"
#include "store/memory_store.h"
#include "support/running_service.h"
#include "support/smtp_client.h"

#include <fstream>
#include <thread>

namespace {
long resident_kb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// One sender: one connection, `count` mails of about 2 KB, each waiting for its reply.
void send_mails(int port, int count)
{
    smtp_client smtp(port);
    smtp.reply();
    smtp.exchange("EHLO bench\r\n");
    const std::string body = "Subject: bench\r\nContent-Type: text/plain\r\n\r\n"
        + std::string(2000, 'x') + "\r\n.\r\n";
    for (int i = 0; i < count; ++i) {
        smtp.send("MAIL FROM:<b@example.com>\r\nRCPT TO:<bench@lapse.test>\r\nDATA\r\n");
        smtp.replies(3);
        smtp.exchange(body);
    }
    smtp.exchange("QUIT\r\n");
}
} // namespace

int main()
{
    {
        running_service s;
        const auto client = s.client();
        client->apply("bench");

        const int senders = 8, each = 250;
        const double start = now_ms();
        std::vector<std::thread> threads;
        for (int i = 0; i < senders; ++i)
            threads.emplace_back([&] { send_mails(s.service.smtp_port(), each); });
        for (std::thread &t : threads)
            t.join();
        const double seconds = (now_ms() - start) / 1000;
        row("SMTP intake, 8 senders on loopback, 2 KB mails", "-",
            fixed(senders * each / seconds, 0) + " mails/s",
            fixed(seconds * 1000 / (senders * each), 3) + " ms a mail");

        const double fetch = median_ms(51, [&] { client->fetch("bench@lapse.test"); });
        row("fetch of a full mailbox (200 mails of 2 KB), median of 51", "-",
            fixed(fetch, 2) + " ms", "-");
    }

    store_limits limits;
    limits.store_bytes = std::size_t(4) << 30;
    memory_store store("lapse.test", limits);
    const long before = resident_kb();
    const std::string body(10 * 1024, 'y');
    for (int box = 0; box < 1000; ++box) {
        const std::string name = "box" + std::to_string(box), address = name + "@lapse.test";
        store.claim("s" + std::to_string(box), name, {}, [](auto, auto &) {});
        for (int m = 0; m < 200; ++m)
            store.deliver({ address },
                std::make_shared<stored_mail>(
                    stored_form(parsed_mail { "subject", body, "a@example.com", address, m })),
                [](auto) {});
    }
    const double used_mb = (resident_kb() - before) / 1024.0;
    const double payload_mb = 1000.0 * 200 * (body.size() + 40) / (1024 * 1024);
    row("memory, 1000 mailboxes of 200 mails of 10 KB", "-", fixed(used_mb, 0) + " MiB",
        fixed(used_mb / payload_mb) + "x the " + fixed(payload_mb, 0) + " MiB they hold");
}
