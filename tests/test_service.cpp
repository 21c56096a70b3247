// The companion service: its store, its API through the program's own client, SMTP and MIME.
#include "base/log.h"
#include "base/log_rate.h"
#include "base/secret_file.h"
#include "companion.h"
#include "get_email.h"
#include "mail_browser.h"
#include "mail_intake.h"
#include "net/own_networks.h"
#include "net/proxy_header.h"
#include "net/tls.h"
#include "service_client.h"
#include "smtp/smtp_conversation.h"
#include "store/memory_store.h"
#include "support/fixed_intake.h"
#include "support/https_peer.h"
#include "support/loopback.h"
#include "support/raw_https.h"
#include "support/running_service.h"
#include "support/service_calls.h"
#include "support/smtp_client.h"
#include "support/smtp_script.h"
#include "support/store_calls.h"
#include "window.h"

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
QString sample_path()
{
    return QStringLiteral(LAPSEMAIL_SAMPLES "/welcome.eml");
}
} // namespace

class test_service : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); } // raw clients write to closed peers
    void names_data();
    void names();
    void api_data();
    void api();
    void api_refuses_large_bodies_and_unknown_paths();
    void https_pipelined_requests_answered_in_order();
    void https_framing_data();
    void https_framing();
    void https_hostile_requests_data();
    void https_hostile_requests();
    void https_expect_continue();
    void https_reply_keeps_or_closes_data();
    void https_reply_keeps_or_closes();
    void tls_versions_and_suites_data();
    void tls_versions_and_suites();
    void tls_groups_data();
    void tls_groups();
    void https_deadlines();
    void fetch_replies_in_flight_share_a_budget();
    void smtp_conversations_data();
    void smtp_conversations();
    void smtp_ehlo_says_what_is_offered();
    void data_reader_ends_only_at_crlf_dot_crlf_data();
    void data_reader_ends_only_at_crlf_dot_crlf();
    void smtp_over_sockets();
    void smtp_keeps_a_mail_as_it_is_served();
    void smtp_messages_under_way_share_a_budget();
    void smtp_session_limits();
    void client_counted_by_network_data();
    void client_counted_by_network();
    void client_network_data();
    void client_network();
    void proxy_headers_data();
    void proxy_headers();
    void clients_through_a_proxy();
    void systemd_told_ready_and_fed_while_loops_answer();
    void health_and_metrics_on_their_own_listener();
    void https_connections_per_address_data();
    void https_connections_per_address();
    void smtp_deadlines_are_not_stretched_by_bytes();
    void log_lines_escape_controls();
    void mail_over_smtp_shows_in_the_window();
    void log_lines_escape_c1_and_stray_bytes_data();
    void log_lines_escape_c1_and_stray_bytes();
    void secret_files_kept_from_others_data();
    void secret_files_kept_from_others();
    void secret_files_only_regular_ones();
    void tls_key_kept_from_others();
    void smtp_recipients_once_and_refusals_capped_data();
    void smtp_recipients_once_and_refusals_capped();
    void smtp_junk_commands_capped_data();
    void smtp_junk_commands_capped();
    void refusal_log_lines_per_address_data();
    void refusal_log_lines_per_address();
};

void test_service::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("letters and digits") << "Alice01" << true;
    QTest::newRow("dot, underscore, hyphen") << "a.b_c-d" << true;
    QTest::newRow("64 characters") << QString(64, 'a') << true;
    QTest::newRow("65 characters") << QString(65, 'a') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("space") << "a b" << false;
    QTest::newRow("at sign") << "a@b" << false;
    QTest::newRow("non-ASCII") << QStringLiteral("张三") << false;
}

void test_service::names()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(mail_store::valid_name(name.toStdString()), valid);
}

void test_service::api_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("granted, lower case") << "@lapse.test"
                                         << "Alice"
                                         << "申请成功";
    QTest::newRow("another domain") << "@elsewhere.test"
                                    << "alice"
                                    << "不支持该邮箱域名";
    QTest::newRow("empty name") << "@lapse.test"
                                << ""
                                << "用户名须为1到64个英文字母、数字、点、下划线或连字符";
    QTest::newRow("a space") << "@lapse.test"
                             << "a b"
                             << "用户名须为1到64个英文字母、数字、点、下划线或连字符";
    QTest::newRow("taken by another session") << "@lapse.test"
                                              << "held"
                                              << "该用户名已被占用，请换一个";
}

void test_service::api()
{
    QFETCH(QString, site);
    QFETCH(QString, name);
    QFETCH(QString, outcome);
    running_service s;
    s.client()->apply("held");
    const auto client = s.client(site.toStdString());
    const json reply = client->apply(name.toStdString());
    QCOMPARE(msg(reply), outcome);
    if (outcome != QStringLiteral("申请成功"))
        return;
    QCOMPARE(reply["data"], json(name.toLower().toStdString() + "@lapse.test"));
    const std::string address = reply["data"];
    QCOMPARE(msg(client->fetch(address)), QStringLiteral("服务器还未收到邮件"));
    QCOMPARE(msg(s.client()->fetch(address)), QStringLiteral("无权读取该邮箱"));
    QCOMPARE(
        msg(s.client()->apply(name.toStdString())), QStringLiteral("该用户名已被占用，请换一个"));

    deliver(s.service.mails(), { address }, { "one", "<b>1</b>", "a@b", address, 1 });
    deliver(s.service.mails(), { address }, { "two", {}, {}, {}, 2 });
    QCOMPARE(msg(client->apply(name.toStdString())), QStringLiteral("申请成功")); // same session
    const json fetched = client->fetch(address);
    QCOMPARE(msg(fetched), QStringLiteral("获取邮件成功"));
    QCOMPARE(fetched["data"],
        json::parse(
            R"([{"subject":"one","body":"<b>1</b>","from":"a@b","to":"alice@lapse.test","time":1},
                              {"subject":"two","body":null,"from":null,"to":null,"time":2}])"));
}

void test_service::api_refuses_large_bodies_and_unknown_paths()
{
    running_service s;
    httplib::SSLClient raw("127.0.0.1", s.service.api_port());
    raw.set_ca_cert_path(cert_path("ca.pem").c_str());
    raw.enable_server_certificate_verification(true);
    raw.set_keep_alive(true); // the token checks below share one connection, as a poller's do
    const auto missing = raw.Get("/mail.html");
    QVERIFY(missing);
    QCOMPARE(missing->status, 404);
    QVERIFY(json::parse(missing->body).is_object());

    const auto big = raw.Post(
        "/api/email_apply", std::string(70 * 1024, 'a'), "application/x-www-form-urlencoded");
    QVERIFY(big);
    QCOMPARE(big->status, 413);

    const auto first = raw.Post(
        "/api/email_apply", "email_name=x&site=%40lapse.test", "application/x-www-form-urlencoded");
    QVERIFY(first);
    const std::string cookie = first->get_header_value("Set-Cookie");
    QVERIFY2(QRegularExpression(
                 "^lapse_session=[0-9a-f]{64}; HttpOnly; Secure; SameSite=Strict; Path=/$")
                 .match(QString::fromStdString(cookie))
                 .hasMatch(),
        cookie.c_str());

    // The token comes back and is kept; a forged one, a flipped digit away, is replaced each
    // time it is shown, also on the connection that has just shown the true one.
    const std::string token = cookie.substr(0, cookie.find(';'));
    std::string forged = token;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const struct
    {
        std::string cookie;
        bool replaced;
        const char *msg;
    } shown[] = { { token, false, "服务器还未收到邮件" }, { forged, true, "无权读取该邮箱" },
        { forged, true, "无权读取该邮箱" }, { token, false, "服务器还未收到邮件" } };
    for (const auto &[sent, replaced, msg] : shown) {
        const auto got = raw.Post("/api/email_get", { { "Cookie", sent } }, "email=x%40lapse.test",
            "application/x-www-form-urlencoded");
        QVERIFY(got);
        QCOMPARE(got->has_header("Set-Cookie"), replaced);
        QCOMPARE(json::parse(got->body)["msg"], json(msg));
    }
}

void test_service::https_pipelined_requests_answered_in_order()
{
    running_service s;
    tls_client raw(s.service.api_port());
    raw.send(post("/api/email_apply", "email_name=pipe&site=%40lapse.test")
        + post("/api/email_get", "email=nobody%40lapse.test") + post("/nowhere", ""));
    const QString replies = QString::fromStdString(raw.read_replies(3));
    const int granted = replies.indexOf(QStringLiteral("申请成功"));
    const int unknown = replies.indexOf(QStringLiteral("邮箱不存在或已失效"));
    const int missing = replies.indexOf(QStringLiteral("没有这个接口"));
    QVERIFY2(granted > 0 && unknown > granted && missing > unknown, qPrintable(replies));
}

void test_service::https_framing_data()
{
    QTest::addColumn<QByteArray>("fields"); // of a fetch whose body hides a claim of "hidden"
    QTest::addColumn<QByteArray>("body"); // the fetch's body as it is sent, before the claim
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("claimed"); // whether the claim after the fetch ran
    const QByteArray chunked = "14\r\nemail=x%40lapse.test\r\n0\r\n\r\n";
    QTest::newRow("chunked") << QByteArray("Host: x\r\nTransfer-Encoding: chunked\r\n") << chunked
                             << 200 << true;
    QTest::newRow("Content-Length")
        << QByteArray("Host: x\r\nContent-Length: 0\r\n") << QByteArray() << 200 << true;
    QTest::newRow("chunked, over two lines")
        << QByteArray("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")
        << QByteArray() << 400 << false;
    for (const char *coding : { "gzip", "xchunked", "chunked, identity", "chunked;q=1", "" })
        QTest::newRow(coding) << QByteArray("Host: x\r\nTransfer-Encoding: ") + coding + "\r\n"
                              << QByteArray() << 400 << false;
    QTest::newRow("gzip, chunked")
        << QByteArray("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n") << chunked << 501 << false;
    QTest::newRow("chunked and Content-Length")
        << QByteArray("Host: x\r\nContent-Length: 22\r\nTransfer-Encoding: chunked\r\n") << chunked
        << 400 << false;
    QTest::newRow("no Host") << QByteArray("Content-Length: 0\r\n") << QByteArray() << 400 << false;
    QTest::newRow("two Hosts") << QByteArray("Host: x\r\nHost: y\r\nContent-Length: 0\r\n")
                               << QByteArray() << 400 << false;
}

// A head whose body's end is unclear, or without its Host, gets one 400 and the connection
// closes: nothing after it is read as a request.
void test_service::https_framing()
{
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, claimed);
    running_service s;
    tls_client raw(s.service.api_port());
    raw.send("POST /api/email_get HTTP/1.1\r\n" + fields.toStdString() + "\r\n" + body.toStdString()
        + post("/api/email_apply", "email_name=hidden&site=%40lapse.test"));
    const std::string replies = raw.read_replies(2);
    QVERIFY2(replies.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, replies.c_str());
    QCOMPARE(replies.find("HTTP/1.1 ", 1) != std::string::npos, claimed);
    if (!claimed)
        QTRY_VERIFY_WITH_TIMEOUT(raw.gone(), 2000);
    QCOMPARE(claim(s.service.mails(), "another", "hidden"),
        claimed ? mail_store::claim::taken : mail_store::claim::granted);
}

void test_service::https_hostile_requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray fetch = "POST /api/email_get HTTP/1.1\r\nHost: x\r\n";
    const QByteArray chunked = fetch + "Transfer-Encoding: chunked\r\n\r\n";
    const QByteArray form = "14\r\nemail=x%40lapse.test\r\n";
    QTest::newRow("a trailer field past the parser's own field limit") << chunked + form
            + "0\r\nX-T: " + QByteArray(70000, 'a') + "\r\n\r\n" << 413;
    QTest::newRow("a trailer of many small fields")
        << chunked + form + "0\r\n" + QByteArray("X-T: aaaaaaaaaa\r\n").repeated(2000) + "\r\n"
        << 413;
    QTest::newRow("a chunk extension of 1 MiB")
        << chunked + "14;x=" + QByteArray(1 << 20, 'a') + "\r\nemail=x%40lapse.test\r\n0\r\n\r\n"
        << 413;
    QTest::newRow("small extensions past the head's budget in all") << chunked
            + QByteArray("1;x=" + QByteArray(1000, 'a') + "\r\ne\r\n").repeated(12)
            + "0\r\n\r\n" << 413;
    QTest::newRow("a small extension and trailer, ignored")
        << chunked + "14;name=value\r\nemail=x%40lapse.test\r\n0;last\r\nX-T: a\r\n\r\n"
        << 200;
    QTest::newRow("a target in absolute form") << QByteArray(
        "POST https://x/api/email_get HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "20\r\n\r\nemail=x%40lapse.test") << 200;
    QTest::newRow("an expectation other than 100-continue")
        << fetch + "Expect: 200-ok\r\nContent-Length: 20\r\n\r\nemail=x%40lapse.test" << 417;
}

// What a parser buffers or throws on is answered and bounded: the service lives, and answers the
// next client at once.
void test_service::https_hostile_requests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    running_service s;
    {
        tls_client raw(s.service.api_port());
        raw.send(request.toStdString());
        const std::string reply = raw.read_replies(1);
        QVERIFY2(reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, reply.c_str());
    }
    tls_client after(s.service.api_port());
    after.send(post("/api/email_apply", "email_name=after&site=%40lapse.test"));
    QVERIFY(after.read_replies(1).find("申请成功") != std::string::npos);
}

// A client that waits for 100 Continue before its body gets it at once, then the reply.
void test_service::https_expect_continue()
{
    running_service s;
    tls_client raw(s.service.api_port());
    const std::string form = "email_name=continued&site=%40lapse.test";
    raw.send("POST /api/email_apply HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             "Content-Length: "
        + std::to_string(form.size()) + "\r\n\r\n");
    std::string got;
    char chunk[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(raw.ssl, chunk, sizeof chunk);
        QVERIFY2(n > 0, "closed, or no 100 Continue within 5 s");
        got.append(chunk, static_cast<std::size_t>(n));
    }
    QCOMPARE(got, std::string("HTTP/1.1 100 Continue\r\n\r\n"));
    raw.send(form);
    const std::string reply = raw.read_replies(1);
    QVERIFY2(reply.find("申请成功") != std::string::npos, reply.c_str());
}

void test_service::https_reply_keeps_or_closes_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("asked"); // the request's Connection field, "" for none
    QTest::addColumn<QString>("said"); // the reply's, "" for none
    QTest::addColumn<bool>("kept");
    QTest::newRow("1.1") << "HTTP/1.1"
                         << ""
                         << "" << true;
    QTest::newRow("1.1, close") << "HTTP/1.1"
                                << "close"
                                << "close" << false;
    QTest::newRow("1.0") << "HTTP/1.0"
                         << ""
                         << "" << false;
    QTest::newRow("1.0, keep-alive") << "HTTP/1.0"
                                     << "keep-alive"
                                     << "keep-alive" << true;
}

void test_service::https_reply_keeps_or_closes()
{
    QFETCH(QString, version);
    QFETCH(QString, asked);
    QFETCH(QString, said);
    QFETCH(bool, kept);
    running_service s;
    tls_client raw(s.service.api_port());
    const std::string body = "email=nobody%40lapse.test";
    const std::string request = "POST /api/email_get " + version.toStdString() + "\r\nHost: x\r\n"
        + (asked.isEmpty() ? "" : "Connection: " + asked.toStdString() + "\r\n")
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    raw.send(request);
    const std::string reply = raw.read_replies(1);
    const std::size_t end = reply.find("\r\n\r\n");
    QVERIFY2(end != std::string::npos, reply.c_str());
    const QString head = QString::fromStdString(reply.substr(0, end));
    const std::string content = reply.substr(end + 4);
    QVERIFY2(head.startsWith(version + " 200 OK\r\n"), qPrintable(head));
    QVERIFY(head.contains("\r\nContent-Type: application/json; charset=utf-8"));
    QVERIFY(head.contains("\r\nContent-Length: " + QString::number(content.size())));
    QCOMPARE(json::parse(content)["msg"], json("邮箱不存在或已失效"));
    const QRegularExpression connection("\r\nConnection: ([^\r]*)");
    QCOMPARE(connection.match(head).captured(1), said);
    if (!kept) {
        QTRY_VERIFY_WITH_TIMEOUT(raw.gone(), 2000);
        return;
    }
    raw.send(request);
    QVERIFY(raw.read_replies(1).find(version.toStdString() + " 200 OK") == 0);
}

void test_service::tls_versions_and_suites_data()
{
    QTest::addColumn<QStringList>("offer"); // what the client offers
    QTest::addColumn<QString>("chosen"); // the suite the service picks, "" for none
    QTest::newRow("TLS 1.3") << QStringList { "-tls1_3" } << "TLS_AES_256_GCM_SHA384";
    QTest::newRow("TLS 1.2, AEAD, the server's order") << QStringList { "-tls1_2", "-cipher",
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256" }
                                                       << "ECDHE-ECDSA-AES128-GCM-SHA256";
    QTest::newRow("TLS 1.2, CBC only")
        << QStringList { "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384" }
        << "";
    QTest::newRow("TLS 1.1") << QStringList { "-tls1_1", "-cipher", "ALL:@SECLEVEL=0" } << "";
}

void test_service::tls_versions_and_suites()
{
    QFETCH(QStringList, offer);
    QFETCH(QString, chosen);
    running_service s;
    QProcess client;
    client.start("openssl",
        QStringList { "s_client", "-connect", QString("127.0.0.1:%1").arg(s.service.api_port()) }
            + offer);
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(5000));
    const QString said = QString::fromUtf8(client.readAllStandardOutput());
    const QRegularExpression cipher(", Cipher is (\\S+)");
    const QString got = cipher.match(said).captured(1);
    QCOMPARE(got == "(NONE)" ? QString() : got, chosen);
}

void test_service::tls_groups_data()
{
    QTest::addColumn<QStringList>("offer");
    QTest::addColumn<bool>("starttls"); // on the SMTP port, else HTTPS
    QTest::addColumn<QString>("group"); // the key exchange agreed, "" for no handshake
    for (const bool starttls : { false, true }) {
        const char *port = starttls ? "STARTTLS, " : "HTTPS, ";
        QTest::newRow(QByteArray(port) + "X25519")
            << QStringList { "-tls1_3", "-groups", "X25519" } << starttls << "X25519";
        QTest::newRow(QByteArray(port) + "P-384")
            << QStringList { "-tls1_3", "-groups", "P-384" } << starttls << "ECDH";
        // TLS 1.2 has the groups name the certificate's curve too, P-256.
        QTest::newRow(QByteArray(port) + "TLS 1.2, X25519")
            << QStringList { "-tls1_2", "-groups", "X25519:P-256" } << starttls << "X25519";
        QTest::newRow(QByteArray(port) + "ffdhe8192 alone")
            << QStringList { "-tls1_3", "-groups", "ffdhe8192" } << starttls << "";
        QTest::newRow(QByteArray(port) + "ffdhe2048 and X448")
            << QStringList { "-tls1_3", "-groups", "ffdhe2048:X448" } << starttls << "";
        QTest::newRow(QByteArray(port) + "ffdhe8192 first, then P-256")
            << QStringList { "-tls1_3", "-groups", "ffdhe8192:P-256" } << starttls << "ECDH";
    }
}

// Only the cheap groups are agreed to: an offer of costly ones alone gets no handshake.
void test_service::tls_groups()
{
    QFETCH(QStringList, offer);
    QFETCH(bool, starttls);
    QFETCH(QString, group);
    running_service s;
    const int port = starttls ? s.service.smtp_port() : s.service.api_port();
    QProcess client;
    client.start("openssl",
        QStringList { "s_client", "-connect", QString("127.0.0.1:%1").arg(port) }
            + (starttls ? QStringList { "-starttls", "smtp" } : QStringList()) + offer);
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(5000));
    const QString said = QString::fromUtf8(client.readAllStandardOutput());
    const QString key = QRegularExpression("Server Temp Key: (\\S+),").match(said).captured(1);
    QVERIFY2(key == group, qPrintable(said.left(2000)));
    QCOMPARE(said.contains(QRegularExpression(", Cipher is (?!\\(NONE\\))")), !group.isEmpty());
}

void test_service::https_deadlines()
{
    running_service s([](companion_options &o) {
        o.http.handshake = 400ms;
        o.http.head = 400ms;
        o.http.keep_alive = 1s;
    });
    const int port = s.service.api_port();
    const auto waited = [](const auto since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since);
    };
    const auto start = std::chrono::steady_clock::now();
    tls_client silent(port, false); // connected, never a handshake
    QTRY_VERIFY_WITH_TIMEOUT(silent.gone(), 1000);
    QVERIFY(waited(start) >= 350ms);

    tls_client slow(port); // a request head a byte every 100 ms, cut at 400 ms in all
    const std::string head = post("/api/email_get", "email=x%40lapse.test");
    const auto first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < head.size() && !slow.gone(); ++i) {
        slow.send(head.substr(i, 1));
        QTest::qWait(100);
    }
    QVERIFY2(waited(first) < 1000ms, std::to_string(waited(first).count()).c_str());

    tls_client kept(port); // kept alive between requests, for as long as it is told
    kept.send(post("/api/email_get", "email=x%40lapse.test"));
    QVERIFY(!kept.read_replies(1).empty());
    QTest::qWait(600);
    QVERIFY(!kept.gone());
    kept.send(post("/api/email_get", "email=x%40lapse.test"));
    QVERIFY(kept.read_replies(1).find("HTTP/1.1 200") == 0);
    QTRY_VERIFY_WITH_TIMEOUT(kept.gone(), 2000);
}

// A client that reads nothing holds its reply; past the budget of replies in flight, a fetch
// waits a moment for room, then is told the service is unavailable.
void test_service::fetch_replies_in_flight_share_a_budget()
{
    running_service s([](companion_options &o) {
        o.reply.reply_bytes = 16 << 20;
        o.http.replying_bytes = 24 << 20; // one large reply leaves no room for another
    });
    tls_client owner(s.service.api_port());
    owner.send(post("/api/email_apply", "email_name=big&site=%40lapse.test"));
    const std::string granted = owner.read_replies(1);
    const std::size_t at = granted.find("lapse_session=");
    QVERIFY(at != std::string::npos);
    const std::string cookie = granted.substr(at, granted.find(';', at) - at);
    for (int i = 0; i < 12; ++i) // some 12 MiB served, more than the sockets' buffers take
        deliver(s.service.mails(), { "big@lapse.test" },
            { "big", std::string((1 << 20) - 4096, 'x'), {}, {}, i });
    const std::string fetch = post("/api/email_get", "email=big%40lapse.test", cookie);
    const auto unavailable = json("服务暂时不可用，请稍后再试");

    // Patient clients: a loop that makes a reply of 12 MiB under a sanitizer takes seconds, and a
    // connection may have to wait for it.
    auto stalled = std::make_unique<tls_client>(s.service.api_port(), true, 60);
    stalled->send(fetch); // and reads nothing
    QTest::qWait(200);
    tls_client other(s.service.api_port(), true, 60);
    const auto asked = std::chrono::steady_clock::now();
    other.send(fetch);
    QCOMPARE(json::parse(whole_reply(other))["msg"], unavailable);
    QVERIFY(std::chrono::steady_clock::now() - asked >= 250ms); // it waited for room first

    other.send(fetch); // the stalled client goes while this one waits: it gets its mails
    QTest::qWait(100);
    stalled.reset();
    const json fetched = json::parse(whole_reply(other));
    QCOMPARE(fetched["msg"], json("获取邮件成功"));
    QCOMPARE(fetched["data"].size(), size_t(12));
}

void test_service::smtp_conversations_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("codes"); // every reply, in order
    QTest::addColumn<int>("stored"); // mails alice holds afterwards
    QTest::newRow("whole conversation")
        << QStringList { "EHLO me", "MAIL FROM:<a@b>", "RCPT TO:<alice@lapse.test>", "DATA",
               "Subject: hi", "", "..dot", ".", "QUIT" }
        << QStringList { "250", "250", "250", "354", "250", "221" } << 1;
    QTest::newRow("out of order") << QStringList { "MAIL FROM:<a@b>", "HELO me",
        "RCPT TO:<alice@lapse.test>", "DATA", "MAIL FROM:<a@b>", "MAIL FROM:<a@b>" }
                                  << QStringList { "503", "250", "503", "503", "250", "503" } << 0;
    QTest::newRow("unknown recipient, foreign domain, syntax")
        << QStringList { "HELO me", "MAIL FROM:<a@b>", "RCPT TO:<nobody@lapse.test>",
               "RCPT TO:<alice@elsewhere.test>", "RCPT TO:alice", "RCPT TO:<alice>", "DATA" }
        << QStringList { "250", "250", "550", "550", "501", "501", "503" } << 0;
    QTest::newRow("verbs without arguments")
        << QStringList { "EHLO", "HELO me", "MAIL", "MAIL FROM", "MAIL:<a@b>", "MAIL FROM:<a@b>",
               "RCPT", "RCPT TO" }
        << QStringList { "501", "250", "501", "501", "501", "250", "501", "501" } << 0;
    QTest::newRow("unknown, not implemented and reset")
        << QStringList { "BDAT 10", "VRFY alice", "HELO me", "NOOP", "MAIL FROM:<a@b>", "RSET",
               "RCPT TO:<alice@lapse.test>" }
        << QStringList { "500", "502", "250", "250", "250", "250", "503" } << 0;
    QTest::newRow("keywords and parameters in any case")
        << QStringList { "ehlo me", "mail from:<a@b> size=10 body=8bitmime",
               "rcpt to:<Alice@LAPSE.test>", "data", "x", "." }
        << QStringList { "250", "250", "250", "354", "250" } << 1;
    QTest::newRow("parameters refused")
        << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=ten", "MAIL FROM:<a@b> AUTH=<>",
               "MAIL FROM:<a@b> BODY=BINARYMIME", "MAIL FROM:<> SIZE=5",
               "RCPT TO:<alice@lapse.test> NOTIFY=NEVER" }
        << QStringList { "250", "501", "555", "555", "250", "555" } << 0;
    QTest::newRow("quoted local part and source route")
        << QStringList { "EHLO me", "MAIL FROM:<a@b>", "RCPT TO:<\"alice\"@lapse.test>",
               "RCPT TO:<@relay.example,@b.example:alice@lapse.test>",
               "RCPT TO:<\"al\\\"ice\"@lapse.test>", "RCPT TO:<\"alice@lapse.test>", "DATA", "x",
               "." }
        << QStringList { "250", "250", "250", "250", "550", "501", "354", "250" } << 1;
    QTest::newRow("too large") << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=99999999",
        "MAIL FROM:<a@b> SIZE=10", "RCPT TO:<alice@lapse.test>", "DATA", QString(300, 'x'), "." }
                               << QStringList { "250", "552", "250", "250", "354", "552" } << 0;
    QTest::newRow("STARTTLS") << QStringList { "EHLO me", "STARTTLS now", "STARTTLS" }
                              << QStringList { "250", "501", "220" } << 0;
    // The limits are 200 bytes and 3 recipients: each at the limit, and one over it.
    QTest::newRow("SIZE at the limit and one over")
        << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=201", "MAIL FROM:<a@b> SIZE=200" }
        << QStringList { "250", "552", "250" } << 0;
    QTest::newRow("recipients at the limit and one over")
        << QStringList { "EHLO me", "MAIL FROM:<a@b>", "RCPT TO:<alice@lapse.test>",
               "RCPT TO:<bob@lapse.test>", "RCPT TO:<carol@lapse.test>",
               "RCPT TO:<dave@lapse.test>", "DATA", "x", "." }
        << QStringList { "250", "250", "250", "250", "250", "452", "354", "250" } << 1;
}

void test_service::smtp_conversations()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, codes);
    QFETCH(int, stored);
    memory_store store("lapse.test", {});
    for (const char *name : { "alice", "bob", "carol", "dave" })
        claim(store, "s", name);
    smtp_limits limits;
    limits.max_message = 200;
    limits.max_recipients = 3;
    mail_intake intake(store, {});
    smtp_conversation session(intake, limits, true);
    QVERIFY(QString::fromStdString(session.greeting()).startsWith("220 "));
    QStringList got;
    for (const std::string &reply :
        smtp_script(session, (lines.join("\r\n") + "\r\n").toStdString(), limits.max_message))
        got << QString::fromStdString(reply).left(3);
    QCOMPARE(got, codes);
    QCOMPARE(fetch(store, "s", "alice@lapse.test").second.size(), size_t(stored));
}

void test_service::smtp_ehlo_says_what_is_offered()
{
    memory_store store("lapse.test", {});
    mail_intake intake(store, {});
    smtp_conversation session(intake, {}, true);
    const auto replies = smtp_script(session, "EHLO me\r\n");
    QCOMPARE(QString::fromStdString(replies.at(0)),
        QStringLiteral("250-lapse.test\r\n250-PIPELINING\r\n250-SIZE 10485760\r\n250-8BITMIME\r\n"
                       "250-STARTTLS\r\n250 ENHANCEDSTATUSCODES\r\n"));
    session.tls_started(); // after the handshake: EHLO again, and no second STARTTLS
    const auto again = smtp_script(session, "MAIL FROM:<a@b>\r\nEHLO me\r\n");
    QVERIFY(again.at(0).rfind("503", 0) == 0);
    QVERIFY(again.at(1).find("STARTTLS") == std::string::npos);
}

void test_service::data_reader_ends_only_at_crlf_dot_crlf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("max");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("too_large");
    QTest::addColumn<QByteArray>("rest"); // what follows the message, for the commands
    QTest::newRow("lines") << QByteArray("a\r\nb\r\n.\r\nQUIT\r\n") << 64 << true
                           << QByteArray("a\r\nb\r\n") << false << QByteArray("QUIT\r\n");
    QTest::newRow("empty message")
        << QByteArray(".\r\n") << 64 << true << QByteArray() << false << QByteArray();
    QTest::newRow("dot-stuffed") << QByteArray("..a\r\n...\r\n.\r\n") << 64 << true
                                 << QByteArray(".a\r\n..\r\n") << false << QByteArray();
    QTest::newRow("LF dot LF is text")
        << QByteArray("a\n.\nMAIL FROM:<x@y>\r\n") << 64 << false
        << QByteArray("a\n.\nMAIL FROM:<x@y>\r\n") << false << QByteArray();
    QTest::newRow("CRLF dot LF is text") << QByteArray("a\r\n.\nRCPT\r\n.\r\n") << 64 << true
                                         << QByteArray("a\r\n\nRCPT\r\n") << false << QByteArray();
    QTest::newRow("LF dot CRLF is text") << QByteArray("a\n.\r\nDATA\r\n.\r\n") << 64 << true
                                         << QByteArray("a\n.\r\nDATA\r\n") << false << QByteArray();
    QTest::newRow("CR dot CRLF is text") << QByteArray("a\r.\r\nb\r\n.\r\n") << 64 << true
                                         << QByteArray("a\r.\r\nb\r\n") << false << QByteArray();
    QTest::newRow("dot CR x") << QByteArray("a\r\n.\rb\r\n.\r\n") << 64 << true
                              << QByteArray("a\r\n\rb\r\n") << false << QByteArray();
    QTest::newRow("too large, read to its end")
        << QByteArray("0123456789\r\n.\r\nNOOP") << 8 << true << QByteArray("01234567") << true
        << QByteArray("NOOP");
}

void test_service::data_reader_ends_only_at_crlf_dot_crlf()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, max);
    QFETCH(bool, done);
    QFETCH(QByteArray, message);
    QFETCH(bool, too_large);
    QFETCH(QByteArray, rest);
    // Whole, and cut at every place, the end is found at the same byte.
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        data_reader reader(static_cast<std::size_t>(max));
        const std::string_view all(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        std::size_t used = reader.feed(all.substr(0, static_cast<std::size_t>(cut)));
        if (!reader.done())
            used += reader.feed(all.substr(used));
        QCOMPARE(reader.done(), done);
        QCOMPARE(reader.result() == data_reader::outcome::too_large, too_large);
        QCOMPARE(QByteArray::fromStdString(reader.take()), message);
        QCOMPARE(QByteArray::fromStdString(std::string(all.substr(used))), rest);
    }
}

void test_service::smtp_over_sockets()
{
    running_service s;
    const int port = s.service.smtp_port();
    const auto client = s.client();
    client->apply("alice");
    client->apply("bob");
    QCOMPARE(send_with_curl(port, "alice@lapse.test"), 0);
    QCOMPARE(send_with_curl(port, "nobody@lapse.test"), 55); // RCPT refused
    // STARTTLS with the API's certificate, as a sending server would ask for it.
    QCOMPARE(QProcess::execute("curl",
                 { "-s", "--ssl-reqd", "--cacert", QString::fromStdString(cert_path("ca.pem")),
                     QString("smtp://127.0.0.1:%1").arg(port), "--mail-from", "a@example.com",
                     "--mail-rcpt", "alice@lapse.test", "--upload-file", sample_path() }),
        0);

    { // pipelined commands, answered in order
        smtp_client raw(port);
        QVERIFY(raw.reply().rfind("220 ", 0) == 0);
        raw.send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
                 "Subject: piped\r\n\r\nbody\r\n.\r\nQUIT\r\n");
        const std::string replies = raw.replies(6);
        QCOMPARE(QString::fromStdString(replies).split("\r\n", Qt::SkipEmptyParts).size(), 6);
        QVERIFY(replies.find("250 2.0.0 OK: stored for 1 mailbox(es)") != std::string::npos);
    }
    // A bare LF before or after the dot ends nothing: the second message stays in the first.
    for (const char *end : { "\n.\n", "\r\n.\n", "\n.\r\n" }) {
        smtp_client raw(port);
        raw.reply();
        raw.send(std::string("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
                             "Subject: carrier\r\n\r\nhello")
            + end
            + "MAIL FROM:<x@y>\r\nRCPT TO:<bob@lapse.test>\r\nDATA\r\nSubject: smuggled\r\n\r\n"
              "evil\r\n.\r\nQUIT\r\n");
        const std::string replies = raw.replies(6);
        QVERIFY2(replies.find("250 2.0.0 OK: stored for 1 mailbox(es)") != std::string::npos,
            replies.c_str());
    }
    { // a connection dropped inside DATA keeps nothing
        smtp_client raw(port);
        raw.reply();
        raw.send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\nSubject: "
                 "lost\r\n");
        raw.replies(4);
    }
    QTest::qWait(50);
    const json fetched = client->fetch("alice@lapse.test");
    QCOMPARE(fetched["data"].size(), size_t(6));
    QCOMPARE(fetched["data"][0]["subject"], json("欢迎使用 lapsemail"));
    QCOMPARE(fetched["data"][1]["subject"], json("欢迎使用 lapsemail"));
    QCOMPARE(fetched["data"][2]["subject"], json("piped"));
    QCOMPARE(fetched["data"][3]["subject"], json("carrier"));
    QCOMPARE(msg(client->fetch("bob@lapse.test")), QStringLiteral("服务器还未收到邮件"));
}

void test_service::smtp_keeps_a_mail_as_it_is_served()
{
    memory_store store("lapse.test", {});
    claim(store, "s", "alice");
    reply_limits served;
    served.body_bytes = 2000;
    mail_intake intake(store, served);
    smtp_conversation session(intake, {}, false);
    const std::string body(100 * 1024, '<'); // 400 KiB as HTML
    smtp_script(session,
        "HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\nSubject: big\r\n\r\n"
            + body + "\r\n.\r\n");
    const auto kept = fetch(store, "s", "alice@lapse.test").second;
    QCOMPARE(kept.size(), size_t(1));
    QVERIFY(kept[0]->body->size() <= 2000);
    QVERIFY(kept[0]->body->find("此邮件过长") != std::string::npos);
}

void test_service::smtp_messages_under_way_share_a_budget()
{
    running_service s([](companion_options &o) { o.smtp_limits.receiving_bytes = 64 * 1024; });
    const auto client = s.client();
    client->apply("alice");
    const std::string opening
        = "HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n";
    smtp_client slow(s.service.smtp_port()), large(s.service.smtp_port());
    slow.reply();
    large.reply();
    slow.send(opening + std::string(40 * 1024, 'a') + "\r\n"); // under way, not ended
    QTest::qWait(100);
    large.send(opening + std::string(40 * 1024, 'b') + "\r\n.\r\n");
    QVERIFY(large.replies(5).find("452 4.3.1") != std::string::npos); // 80 KiB of 64 under way
    slow.send(".\r\n");
    QVERIFY(slow.replies(5).find("250 2.0.0") != std::string::npos);
    large.send(opening + "Subject: small\r\n\r\nhi\r\n.\r\n"); // room again
    QVERIFY(large.replies(5).find("250 2.0.0") != std::string::npos);
    QCOMPARE(client->fetch("alice@lapse.test")["data"].size(), size_t(2));
}

void test_service::smtp_session_limits()
{
    running_service s([](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.smtp_limits.address_sessions = 2;
    });
    smtp_client first(s.service.smtp_port()), second(s.service.smtp_port());
    QVERIFY(first.reply().rfind("220 ", 0) == 0);
    QVERIFY(second.reply().rfind("220 ", 0) == 0);
    smtp_client third(s.service.smtp_port());
    QVERIFY(third.reply().rfind("421 4.7.0", 0) == 0);
    first.send("QUIT\r\n");
    first.reply();
    QTest::qWait(50);
    smtp_client again(s.service.smtp_port());
    QVERIFY(again.reply().rfind("220 ", 0) == 0);
}

void test_service::client_counted_by_network_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<unsigned>("v4");
    QTest::addColumn<unsigned>("v6");
    QTest::addColumn<QString>("counted");
    QTest::newRow("IPv4, whole") << "192.0.2.7" << 32u << 64u << "192.0.2.7";
    QTest::newRow("IPv4, /24") << "192.0.2.7" << 24u << 64u << "192.0.2.0/24";
    QTest::newRow("IPv6, /64") << "2001:db8:1:2:a:b:c:d" << 32u << 64u << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, /48") << "2001:db8:1:2:a:b:c:d" << 32u << 48u << "2001:db8:1::/48";
    QTest::newRow("IPv6, whole") << "2001:db8::1" << 32u << 128u << "2001:db8::1";
    QTest::newRow("IPv4-mapped, as IPv4") << "::ffff:192.0.2.7" << 24u << 64u << "192.0.2.0/24";
}

// Networks by the default prefixes: a /24 and a /48, whatever the per-address prefixes.
void test_service::client_network_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("network");
    QTest::newRow("IPv4") << "198.51.100.77"
                          << "198.51.100.0/24";
    QTest::newRow("IPv6") << "2001:db8:1:2:a:b:c:d"
                          << "2001:db8:1::/48";
    QTest::newRow("IPv4-mapped") << "::ffff:198.51.100.77"
                                 << "198.51.100.0/24";
}

void test_service::client_network()
{
    QFETCH(QString, address);
    QFETCH(QString, network);
    const own_networks own("127.0.0.0/8", 32, 128);
    QCOMPARE(QString::fromStdString(
                 own.network_of(boost::asio::ip::make_address(address.toStdString()))),
        network);
}

void test_service::client_counted_by_network()
{
    QFETCH(QString, address);
    QFETCH(unsigned, v4);
    QFETCH(unsigned, v6);
    QFETCH(QString, counted);
    const own_networks own("127.0.0.0/8", v4, v6);
    QCOMPARE(QString::fromStdString(
                 own.counted_as(boost::asio::ip::make_address(address.toStdString()))),
        counted);
}

void test_service::proxy_headers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state"); // proxy_header::state
    QTest::addColumn<int>("length"); // of a whole one; of what must be read on, of one cut short
    QTest::addColumn<QString>("client"); // "" for none
    const int incomplete = int(proxy_header::state::incomplete);
    const int invalid = int(proxy_header::state::invalid), whole = int(proxy_header::state::whole);
    const QByteArray v2 = QByteArray::fromHex("0d0a0d0a000d0a515549540a");
    const QByteArray v4_block = QByteArray::fromHex("c6336407"
                                                    "c0000201"
                                                    "dc04"
                                                    "01bb");
    const QByteArray v6_block = QByteArray::fromHex("20010db8000000000000000000000007")
        + QByteArray(16, '\0') + QByteArray::fromHex("dc0401bb");
    QTest::newRow("v1 TCP4") << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 56324 443\r\nxyz")
                             << whole << 45 << "198.51.100.7";
    QTest::newRow("v1 TCP6") << QByteArray("PROXY TCP6 2001:db8::7 2001:db8::1 56324 443\r\n")
                             << whole << 46 << "2001:db8::7";
    QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n") << whole << 15 << "";
    QTest::newRow("v1 cut short") << QByteArray("PROXY TCP4 198.51") << incomplete << 18 << "";
    QTest::newRow("v1 TCP4 naming IPv6")
        << QByteArray("PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n") << invalid << 0 << "";
    QTest::newRow("v1 with a word too many")
        << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 1 2 3\r\n") << invalid << 0 << "";
    QTest::newRow("v1 without its line end within 107 bytes")
        << QByteArray("PROXY TCP4 ") + QByteArray(120, '1') << invalid << 0 << "";
    QTest::newRow("v2 PROXY over IPv4") << v2
            + QByteArray::fromHex("21110"
                                  "00c")
            + v4_block
            + "xyz" << whole << 28 << "198.51.100.7";
    QTest::newRow("v2 PROXY over IPv6, with a TLV after the addresses") << v2
            + QByteArray::fromHex("21210"
                                  "028")
            + v6_block + QByteArray::fromHex("0400010a") << whole << 56 << "2001:db8::7";
    QTest::newRow("v2 LOCAL") << v2 + QByteArray::fromHex("20000000") << whole << 16 << "";
    QTest::newRow("v2 head alone") << v2 + QByteArray::fromHex("2111") << incomplete << 16 << "";
    QTest::newRow("v2 addresses cut short")
        << v2 + QByteArray::fromHex("2111000c") + v4_block.left(5) << incomplete << 28 << "";
    QTest::newRow("v2 of version 3") << v2 + QByteArray::fromHex("31110000") << invalid << 0 << "";
    QTest::newRow("v2 too short for its family")
        << v2 + QByteArray::fromHex("21110004") + v4_block.left(4) << invalid << 0 << "";
    QTest::newRow("v2 longer than any TCP header")
        << v2 + QByteArray::fromHex("211103e8") << invalid << 0 << "";
    QTest::newRow("a TLS ClientHello") << QByteArray::fromHex("160301020001") << invalid << 0 << "";
    QTest::newRow("an SMTP command") << QByteArray("EHLO me\r\n") << invalid << 0 << "";
}

void test_service::proxy_headers()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    QFETCH(int, length);
    QFETCH(QString, client);
    const proxy_header got = read_proxy_header(
        reinterpret_cast<const unsigned char *>(bytes.constData()), std::size_t(bytes.size()));
    QCOMPARE(int(got.read), state);
    if (got.read == proxy_header::state::invalid)
        return;
    QCOMPARE(int(got.length), length);
    QCOMPARE(got.client ? QString::fromStdString(got.client->to_string()) : QString(), client);
}

// Behind a listed proxy every per-address limit counts the client its header names; a header
// from anywhere else, or a listed proxy's connection without one, is refused.
void test_service::clients_through_a_proxy()
{
    running_service s([](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.proxy_from = "127.0.3.1/32";
        o.limits.address_mailboxes = 1;
    });
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    // The reply to a claim sent from `source` after `header`, or "" when the connection failed.
    const auto apply_from = [&](const char *source, const std::string &header, const char *name) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at {};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &at.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
        at.sin_port = htons(static_cast<std::uint16_t>(s.service.api_port()));
        ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
        const timeval limit { 5, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string reply;
        SSL *ssl = SSL_new(context);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0
            && ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size())
            && (SSL_set_fd(ssl, fd), SSL_connect(ssl) == 1)) {
            const std::string request = post(
                "/api/email_apply", std::string("email_name=") + name + "&site=%40lapse.test");
            SSL_write(ssl, request.data(), int(request.size()));
            char chunk[4096];
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            reply.assign(chunk, std::size_t(std::max(n, 0)));
        }
        SSL_free(ssl);
        ::close(fd);
        return QString::fromStdString(reply);
    };
    const auto v1 = [](const char *client) {
        return std::string("PROXY TCP4 ") + client + " 127.0.0.1 40000 443\r\n";
    };
    QVERIFY(apply_from("127.0.3.1", v1("198.51.100.7"), "one").contains("申请成功"));
    QVERIFY(apply_from("127.0.3.1", v1("203.0.113.9"), "two").contains("申请成功"));
    QVERIFY(apply_from("127.0.3.1", v1("198.51.100.7"), "three").contains("来自该地址"));
    QVERIFY(apply_from("127.0.3.1", "PROXY UNKNOWN\r\n", "four").contains("申请成功"));
    QVERIFY(apply_from("127.0.3.1", "", "five").isEmpty()); // a listed proxy without a header
    QVERIFY(apply_from("127.0.3.2", v1("192.0.2.5"), "six").isEmpty()); // not a listed proxy
    QVERIFY(apply_from("127.0.3.2", "", "seven").contains("申请成功"));
    SSL_CTX_free(context);
}

// What systemd hears on its notify socket: READY=1, then WATCHDOG=1 only while every loop
// answers, then STOPPING=1.
void test_service::systemd_told_ready_and_fed_while_loops_answer()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("notify").toStdString();
    const int listening = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un at {};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
    QCOMPARE(::bind(listening, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    // Every message within `wait`, in order.
    const auto heard = [&](std::chrono::milliseconds wait) {
        QStringList got;
        const auto until = std::chrono::steady_clock::now() + wait;
        for (auto now = std::chrono::steady_clock::now(); now < until;
             now = std::chrono::steady_clock::now()) {
            pollfd ready { listening, POLLIN, 0 };
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) != 1)
                continue;
            char message[256];
            const ssize_t n = ::recv(listening, message, sizeof message, 0);
            got << QString::fromUtf8(message, static_cast<int>(std::max<ssize_t>(n, 0)));
        }
        return got;
    };
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "100000", 1); // fed every 50 ms
    {
        running_service s;
        QStringList first = heard(400ms);
        QVERIFY2(!first.isEmpty() && first.front() == "READY=1", qPrintable(first.join(',')));
        QVERIFY2(first.count("WATCHDOG=1") >= 3, qPrintable(first.join(',')));
        // One loop held: the watchdog goes hungry, as systemd must notice.
        boost::asio::post(s.service.io(), [] { std::this_thread::sleep_for(600ms); });
        heard(50ms); // what was on its way
        QCOMPARE(heard(450ms).count("WATCHDOG=1"), 0);
        QVERIFY(heard(400ms).count("WATCHDOG=1") >= 2); // fed again once it answers
        s.service.stop();
        const QStringList last = heard(500ms);
        QVERIFY2(last.contains("STOPPING=1"), qPrintable(last.join(',')));
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(listening);
}

// The operators' listener: metrics in the text format, health, and nothing else.
void test_service::health_and_metrics_on_their_own_listener()
{
    running_service s([](companion_options &o) {
        o.status = true;
        o.status_port = 0;
    });
    const auto get = [&](const std::string &path) {
        const int fd = connect_loopback(s.service.status_port(), 5);
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
        return QString::fromStdString(got);
    };
    QVERIFY(get("/livez").startsWith("HTTP/1.1 200 OK"));
    QVERIFY(get("/readyz").startsWith("HTTP/1.1 200 OK"));
    QVERIFY(get("/other").startsWith("HTTP/1.1 404"));
    QCOMPARE(msg(s.client()->apply("counted")), QStringLiteral("申请成功"));
    const QString scraped = get("/metrics");
    for (const char *line : { "lapsemail_api_requests_total{request=\"apply\",answer=\"granted\"} ",
             "# TYPE lapsemail_store_call_seconds histogram",
             "lapsemail_store_calls_total{operation=\"apply\",outcome=\"answered\"} ",
             "lapsemail_connections_open{port=\"api\"} ", "process_resident_memory_bytes " })
        QVERIFY2(scraped.contains(line), line);
    s.service.stop();
    QTRY_VERIFY(!get("/readyz").startsWith("HTTP/1.1 200"));
}

void test_service::https_connections_per_address_data()
{
    QTest::addColumn<unsigned>("v4"); // the prefix by which clients are counted
    QTest::addColumn<int>("network"); // connections from one /24
    QTest::addColumn<int>("admitted"); // of 127.0.1.3's connections, once 127.0.1.2 holds its share
    QTest::newRow("each address its share") << 32u << 1000 << 4;
    QTest::newRow("127.0.1.0/24 one client") << 24u << 1000 << 0;
    QTest::newRow("each address its share, within the network's") << 32u << 6 << 2;
}

// One address holding idle TLS connections takes its share of the overall limit, not all of it:
// a fresh apply from another one is answered at once.
void test_service::https_connections_per_address()
{
    QFETCH(unsigned, v4);
    QFETCH(int, network);
    QFETCH(int, admitted);
    running_service s([v4, network](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.address_prefix_v4 = v4;
        o.connections = 12;
        o.address_connections = 4;
        o.network_connections = static_cast<std::size_t>(network);
    });
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    std::vector<std::pair<int, SSL *>> held;
    // Idle TLS connections from `source`, as many as it is given; how many were given.
    const auto hold = [&](const char *source, int tries) {
        int done = 0;
        for (int i = 0; i < tries; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at {};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &at.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
            at.sin_port = htons(static_cast<std::uint16_t>(s.service.api_port()));
            ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
            const timeval limit { 5, 0 };
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            done += ::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0
                && SSL_connect(ssl) == 1;
            held.emplace_back(fd, ssl);
        }
        return done;
    };
    QCOMPARE(hold("127.0.1.2", 12), 4);
    QCOMPARE(hold("127.0.1.3", 6), admitted);
    const auto asked = std::chrono::steady_clock::now();
    QCOMPARE(msg(s.client()->apply("fresh")), QStringLiteral("申请成功")); // from 127.0.0.1
    QVERIFY(std::chrono::steady_clock::now() - asked < 1s);
    for (const auto &[fd, ssl] : held) {
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(context);
}

void test_service::smtp_deadlines_are_not_stretched_by_bytes()
{
    running_service s([](companion_options &o) {
        o.smtp_limits.command = 600ms;
        o.smtp_limits.data = 600ms;
        o.smtp_limits.data_rate = 1 << 20;
    });
    for (const std::string &opening : { std::string(),
             std::string("HELO me\r\nMAIL FROM:<a@b>\r\n"
                         "RCPT TO:<a@lapse.test>\r\n") }) {
        smtp_client raw(s.service.smtp_port());
        raw.reply();
        raw.send(opening);
        const auto start = std::chrono::steady_clock::now();
        std::string got;
        for (int i = 0; i < 30 && got.find("421") == std::string::npos; ++i) {
            raw.send("N"); // a byte every 50 ms, never a whole line
            QTest::qWait(50);
            got += raw.available();
        }
        QVERIFY2(got.find("421 4.4.2") != std::string::npos, got.c_str());
        QVERIFY(std::chrono::steady_clock::now() - start < 1200ms);
    }
}

void test_service::log_lines_escape_controls()
{
    QCOMPARE(QString::fromStdString(escape_controls("smtp: refused \x1b[2Kgranted\r\napply x")),
        QStringLiteral("smtp: refused \\x1b[2Kgranted\\x0d\\x0aapply x"));
    QCOMPARE(QString::fromStdString(escape_controls("a\\b\x7f\tc")),
        QStringLiteral("a\\\\b\\x7f\\x09c"));
    QCOMPARE(QString::fromStdString(escape_controls("张三 <z@example.com>")),
        QStringLiteral("张三 <z@example.com>"));
}

void test_service::mail_over_smtp_shows_in_the_window()
{
    running_service s;
    const std::string host = s.host();
    build_window(
        { host, "@lapse.test", read_text(cert_path("ca.pem")), {} }, make_headers(host), 20ms);
    int fetches = 0;
    QObject::connect(
        ::thread, &get_email::countdown_changed, w, [&](int n) { fetches += n == 10; });
    w->show();
    line->setText("Demo");
    QTest::mouseClick(but, Qt::LeftButton);
    QTRY_COMPARE(fetches, 2); // applied, and one fetch without mail
    QTRY_COMPARE(
        tber->toPlainText(), QStringLiteral("你的邮箱号码:demo@lapse.test\n服务器还未收到邮件!"));
    QCOMPARE(send_with_curl(s.service.smtp_port(), "demo@lapse.test"), 0);
    QTRY_COMPARE(fetches, 4); // one fetch may have been under way while the mail came in
    const QString shown = tber->toPlainText();
    QVERIFY2(shown.contains(QStringLiteral("标题:欢迎使用 lapsemail")), qPrintable(shown));
    QVERIFY(shown.contains(QStringLiteral("发件人:张三 <zhang.san@example.com>")));
    QVERIFY(shown.contains(QStringLiteral("SMTP")));
    ::thread->stop();
    delete ::thread;
    delete w;
}

void test_service::log_lines_escape_c1_and_stray_bytes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("logged");
    const auto row = [](const char *name, const char *text, const char *logged) {
        QTest::newRow(name) << QByteArray(text) << QByteArray(logged);
    };
    row("CSI as UTF-8 U+009B",
        "a\xc2\x9b"
        "31mred",
        "a\\xc2\\x9b31mred");
    row("NEL U+0085, a line end to some", "x\xc2\x85y", "x\\xc2\\x85y");
    row("U+0080, the first C1", "\xc2\x80", "\\xc2\\x80");
    row("U+009F, the last C1", "\xc2\x9f", "\\xc2\\x9f");
    row("U+00A0 and U+00E9 are text", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9");
    row("a raw CSI byte", "\x9b[2J", "\\x9b[2J");
    row("a stray continuation byte", "a\x80", "a\\x80");
    row("Latin-1, not UTF-8", "caf\xe9 ok", "caf\\xe9 ok");
    row("overlong '/'", "\xc0\xaf", "\\xc0\\xaf");
    row("a sequence cut short, then text",
        "\xe4\xb8"
        "a",
        "\\xe4\\xb8"
        "a");
    row("a sequence cut by a C1 byte", "\xe4\x9b", "\\xe4\\x9b");
    row("a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80");
    row("past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80");
    row("four bytes, kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80");
    row("a cut sequence at the end", "ok\xf0\x9f", "ok\\xf0\\x9f");
    // What moves, reorders or hides text in a terminal or viewer that renders Unicode.
    row("U+2028 line separator",
        "a\xe2\x80\xa8"
        "b",
        "a\\xe2\\x80\\xa8"
        "b");
    row("U+2029 paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9");
    row("U+202A, the first embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa");
    row("U+202E right-to-left override",
        "gnp.\xe2\x80\xae"
        "exe",
        "gnp.\\xe2\\x80\\xae"
        "exe");
    row("U+2066 isolate", "\xe2\x81\xa6x", "\\xe2\\x81\\xa6x");
    row("U+2069, the last isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9");
    row("U+200B zero-width space",
        "a\xe2\x80\x8b"
        "b",
        "a\\xe2\\x80\\x8b"
        "b");
    row("U+200D zero-width joiner", "\xe2\x80\x8d", "\\xe2\\x80\\x8d");
    row("U+200F right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f");
    row("U+FEFF byte-order mark",
        "\xef\xbb\xbf"
        "x",
        "\\xef\\xbb\\xbf"
        "x");
    row("U+2027 and U+2030 are text", "\xe2\x80\xa7\xe2\x80\xb0", "\xe2\x80\xa7\xe2\x80\xb0");
}

void test_service::log_lines_escape_c1_and_stray_bytes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, logged);
    QCOMPARE(QByteArray::fromStdString(escape_controls(text.toStdString())), logged);
}

void test_service::secret_files_kept_from_others_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("refused"); // what the error says, "" when read
    QTest::newRow("0600") << 0600 << "";
    QTest::newRow("0400") << 0400 << "";
    QTest::newRow("0640, its group reads") << 0640 << "";
    QTest::newRow("0440, a credential with an ACL") << 0440 << "";
    QTest::newRow("0602") << 0602 << "writable by others than its owner";
    QTest::newRow("0622") << 0622 << "writable by others than its owner";
    QTest::newRow("0620, its group writes") << 0620 << "writable by others than its owner";
    QTest::newRow("0604") << 0604 << "readable by others";
    QTest::newRow("0644") << 0644 << "readable by others";
}

void test_service::secret_files_kept_from_others()
{
    QFETCH(int, mode);
    QFETCH(QString, refused);
    QTemporaryDir dir;
    const std::string path = dir.filePath("secret").toStdString();
    {
        std::ofstream file(path);
        file << "password\n";
    }
    QCOMPARE(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    try {
        const std::string read = read_secret(path, "store password", secret_kind::password);
        QVERIFY2(refused.isEmpty(), "read a secret that others may change or read");
        QCOMPARE(read, std::string("password"));
    } catch (const std::runtime_error &e) {
        QVERIFY2(!refused.isEmpty(), e.what());
        QCOMPARE(QString(e.what()),
            "the store password file " + QString::fromStdString(path) + " is " + refused);
    }
}

void test_service::secret_files_only_regular_ones()
{
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("fifo").toStdString();
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] {
        try {
            read_secret(fifo, "session key", secret_kind::key);
            return std::string("read");
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
    });
    if (reading.wait_for(5s) != std::future_status::ready) {
        // A writer lets the waiting open return, so that the test ends with its failure.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        reading.wait();
        ::close(writer);
        QFAIL("a FIFO as a secret file waits for a writer");
    }
    QCOMPARE(reading.get(), "the session key file " + fifo + " is not a readable file");
}

// The certificate's key is refused as every other secret is when others may read it.
void test_service::tls_key_kept_from_others()
{
    QTemporaryDir dir;
    const std::string key = dir.filePath("server.key").toStdString();
    QVERIFY(
        QFile::copy(QString::fromStdString(cert_path("server.key")), QString::fromStdString(key)));
    const std::pair<mode_t, std::string> refused[]
        = { { 0644, "readable by others" }, { 0666, "writable by others than its owner" } };
    for (const auto &[mode, why] : refused) {
        QCOMPARE(::chmod(key.c_str(), mode), 0);
        try {
            tls_config(cert_path("server.pem"), key);
            QFAIL("a TLS key that others may read or change was loaded");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString(e.what()),
                QString::fromStdString("the TLS key file " + key + " is " + why));
        }
    }
    QCOMPARE(::chmod(key.c_str(), 0640), 0);
    tls_config(cert_path("server.pem"), key); // its group may read it
}

void test_service::smtp_recipients_once_and_refusals_capped_data()
{
    QTest::addColumn<QStringList>("lines"); // after EHLO and MAIL
    QTest::addColumn<QStringList>("replies"); // each compared over the length given
    QTest::addColumn<QStringList>("delivered"); // a copy each, in order
    const QStringList message { "DATA", "Subject: x", "", "hi", "." };
    QTest::newRow("five RCPTs of one address, one copy")
        << (QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<Alice@LAPSE.test>",
                "RCPT TO:<\"alice\"@lapse.test>", "RCPT TO:<@relay.example:alice@lapse.test>",
                "RCPT TO:<alice@lapse.test>" }
               + message)
        << QStringList { "250", "250", "250", "250", "250", "354", "250 2.0.0 OK: stored for 1 " }
        << QStringList { "alice@lapse.test" };
    QTest::newRow("two addresses named twice, a copy each")
        << (QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<bob@lapse.test>",
                "RCPT TO:<bob@lapse.test>", "RCPT TO:<alice@lapse.test>" }
               + message)
        << QStringList { "250", "250", "250", "250", "354", "250" }
        << QStringList { "alice@lapse.test", "bob@lapse.test" };
    QTest::newRow("a name again at the recipient limit is no new recipient")
        << (QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<bob@lapse.test>",
                "RCPT TO:<carol@lapse.test>", "RCPT TO:<bob@lapse.test>",
                "RCPT TO:<dave@lapse.test>" }
               + message)
        << QStringList { "250", "250", "250", "250", "452 4.5.3", "354", "250" }
        << QStringList { "alice@lapse.test", "bob@lapse.test", "carol@lapse.test" };
    QTest::newRow("refused up to the limit, then 421 and closed")
        << QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<x1@lapse.test>",
               "RCPT TO:<x2@elsewhere.test>", "RCPT TO:<x3>", "RCPT TO:<x4@lapse.test>",
               "RCPT TO:<bob@lapse.test>" }
        << QStringList { "250", "550 5.1.1", "550 5.7.1", "501 5.1.3", "421 4.7.0" }
        << QStringList {};
    QTest::newRow("RSET and MAIL do not set the count back")
        << QStringList { "RCPT TO:<x1@lapse.test>", "RCPT TO:<x2@lapse.test>", "RSET",
               "MAIL FROM:<a@b>", "RCPT TO:<x3@lapse.test>", "RCPT TO:<x4@lapse.test>" }
        << QStringList { "550", "550", "250", "250", "550", "421 4.7.0" } << QStringList {};
    QTest::newRow("what is not a refused recipient is not counted")
        << (QStringList { "RSET", "RCPT TO:<x1@lapse.test>", "RCPT TO:<x2@lapse.test>",
                "RCPT TO:<x3@lapse.test>", "RCPT TO:<x@y> NOTIFY=NEVER", "RCPT TO:x",
                "MAIL FROM:<a@b>", "RCPT TO:<alice@lapse.test>", "RCPT TO:<alice@lapse.test>" }
               + message)
        << QStringList { "250", "503", "503", "503", "503", "503", "250", "250", "250", "354",
               "250" }
        << QStringList { "alice@lapse.test" };
}

void test_service::smtp_recipients_once_and_refusals_capped()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, delivered);
    fixed_intake mails("lapse.test",
        { "alice@lapse.test", "bob@lapse.test", "carol@lapse.test", "dave@lapse.test" });
    smtp_limits limits;
    limits.max_recipients = 3;
    limits.max_refused = 3;
    smtp_conversation session(mails, limits, false, { "192.0.2.9", false });
    const auto got = smtp_script(
        session, ("EHLO me\r\nMAIL FROM:<a@b>\r\n" + lines.join("\r\n") + "\r\n").toStdString());
    QStringList said;
    for (int i = 2; i < int(got.size()); ++i)
        said << QString::fromStdString(got[std::size_t(i)])
                    .left(i - 2 < replies.size() ? replies[i - 2].size() : 3);
    QCOMPARE(said, replies);
    QStringList kept;
    for (const auto &mail : mails.received)
        kept << QString::fromStdString(mail.to);
    QCOMPARE(kept, delivered);
}

void test_service::smtp_junk_commands_capped_data()
{
    QTest::addColumn<QString>("script"); // lines after EHLO, joined by CRLF
    QTest::addColumn<QString>("codes"); // the code of every reply after EHLO's
    const QString mail = "MAIL FROM:<a@b>|RCPT TO:<alice@lapse.test>|DATA|Subject: x||hi|.";
    QTest::newRow("NOOP past the limit") << "NOOP|NOOP|NOOP|NOOP|NOOP"
                                         << "250 250 250 421";
    QTest::newRow("RSET, VRFY, unknown verbs and errors alike") << "RSET|VRFY a|XYZZY|DATA|NOOP"
                                                                << "250 502 500 421";
    QTest::newRow("EHLO again and again") << "EHLO a|EHLO b|EHLO c|EHLO d"
                                          << "250 250 250 421";
    QTest::newRow("a message taken sets the count back")
        << "NOOP|NOOP|" + mail + "|NOOP|NOOP|NOOP|NOOP"
        << "250 250 250 250 354 250 250 250 250 421";
    QTest::newRow("a transaction's own commands are not junk")
        << "NOOP|NOOP|MAIL FROM:<a@b>|RCPT TO:<alice@lapse.test>|RSET|QUIT"
        << "250 250 250 250 250 221";
}

// A session of commands that take no mail in is closed, as a session of refusals is.
void test_service::smtp_junk_commands_capped()
{
    QFETCH(QString, script);
    QFETCH(QString, codes);
    fixed_intake mails("lapse.test", { "alice@lapse.test" });
    smtp_limits limits;
    limits.max_junk = 3;
    smtp_conversation session(mails, limits, false, { "192.0.2.9", false });
    const auto got = smtp_script(
        session, ("EHLO me\r\n" + script.split('|').join("\r\n") + "\r\n").toStdString());
    QStringList said;
    for (std::size_t i = 1; i < got.size(); ++i)
        said << QString::fromStdString(got[i].substr(0, 3));
    QCOMPARE(said.join(' '), codes);
}

void test_service::refusal_log_lines_per_address_data()
{
    // Each step: an address, the seconds since the start, and what admit() answers: the count
    // of lines held back before it, or -1 for a line held back.
    QTest::addColumn<QStringList>("who");
    QTest::addColumn<QList<int>>("seconds");
    QTest::addColumn<QList<int>>("admitted");
    QTest::newRow("two a minute, the held ones told in the next minute")
        << QStringList { "a", "a", "a", "a", "a", "a", "a" }
        << QList<int> { 0, 1, 2, 59, 60, 61, 62 } << QList<int> { 0, 0, -1, -1, 2, 0, -1 };
    QTest::newRow("each address its own count") << QStringList { "a", "a", "a", "b", "b",
        "b" } << QList<int> { 0, 0, 0, 1, 1, 1 } << QList<int> { 0, 0, -1, 0, 0, -1 };
    QTest::newRow("past the addresses it keeps, the new ones share one count")
        << QStringList { "a", "b", "c", "d", "e", "a" } << QList<int> { 0, 0, 0, 0, 0, 0 }
        << QList<int> { 0, 0, 0, 0, -1, 0 };
    QTest::newRow("an address whose minute has passed makes room") << QStringList { "a", "b", "c",
        "c", "c", "d" } << QList<int> { 0, 30, 70, 70, 70, 70 } << QList<int> { 0, 0, 0, 0, -1, 0 };
}

void test_service::refusal_log_lines_per_address()
{
    QFETCH(QStringList, who);
    QFETCH(QList<int>, seconds);
    QFETCH(QList<int>, admitted);
    log_rate rate(2);
    const auto start = log_rate::clock::now();
    for (int i = 0; i < who.size(); ++i) {
        const auto got
            = rate.admit(who[i].toStdString(), 2, start + std::chrono::seconds(seconds[i]));
        QCOMPARE(got ? int(*got) : -1, admitted[i]);
    }
}

QTEST_MAIN(test_service)
#include "test_service.moc"
