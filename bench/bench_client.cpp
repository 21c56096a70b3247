// The HTTP client: an apply and 100 fetches on one connection, and a cold apply against curl.
#include "bench_table.h"
#include "request_form.h"
#include "service_client.h"
#include "service_settings.h"
#include "support/https_peer.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <set>

int main()
{
    https_peer peer;
    peer.script("/api/email_apply", { reply_with(R"({"msg":"申请成功","data":"a@lapse.test"})") });
    peer.script("/api/email_get", { reply_with(R"({"msg":"服务器还未收到邮件"})") });
    const service_settings settings { peer.host(), "@lapse.test", read_text(cert_path("ca.pem")),
        {} };

    double total = 0;
    {
        service_client client(settings, make_headers(peer.host()));
        const double start = now_ms();
        client.apply("alice");
        for (int i = 0; i < 100; ++i)
            client.fetch("a@lapse.test");
        total = now_ms() - start;
    }
    std::set<std::string> connections;
    for (const recorded_request &r : peer.requests())
        connections.insert(r.connection);
    row("apply + 100 fetches, one client (loopback)", "-", fixed(total, 1) + " ms",
        fixed(total / 101, 3) + " ms a request");
    row("connections for an apply and 100 fetches", "1", std::to_string(connections.size()),
        fixed(connections.size() / 1.0, 1) + "x the goal");
    row("TLS handshakes for an apply and 100 fetches", "1", std::to_string(peer.handshakes()),
        fixed(peer.handshakes() / 1.0, 1) + "x the goal");

    const int runs = 21;
    const double ours = median_ms(runs, [&] {
        service_client client(settings, make_headers(peer.host()));
        client.apply("alice");
    });
    const QString url = QString::fromStdString("https://" + peer.host() + "/api/email_apply");
    QStringList arguments { "-s", "-o", "/dev/null", "--cacert",
        QString::fromStdString(cert_path("ca.pem")) };
    for (const std::string &h : make_headers(peer.host()))
        arguments << "-H" << QString::fromStdString(h);
    arguments << "--data-raw"
              << "email_name=alice&site=%40lapse.test" << url;
    const double theirs = median_ms(runs, [&] { QProcess::execute("curl", arguments); });
    row("cold apply (new connection and TLS), median of 21", "within 1.2x of curl",
        fixed(ours, 2) + " ms", fixed(ours / theirs) + "x of curl's " + fixed(theirs, 2) + " ms");
}
