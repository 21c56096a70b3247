// The companion service: its store, its API through the program's own client, SMTP and MIME.
#include "companion.h"
#include "get_email.h"
#include "mail_browser.h"
#include "service_client.h"
#include "smtp_session.h"
#include "support/https_peer.h"
#include "support/running_service.h"
#include "window.h"

#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
QString msg(const json &reply)
{
    return QString::fromStdString(message_of(reply));
}

// A raw SMTP connection, for what curl will not send.
struct smtp_socket
{
    int fd = -1;
    explicit smtp_socket(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        timeval limit { 5, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~smtp_socket() { ::close(fd); }
    void send(const std::string &text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until `lines` reply lines (each ending in CRLF) have come, or the peer closes.
    std::string read(int lines)
    {
        std::string got;
        char c;
        while (lines > 0 && ::recv(fd, &c, 1, 0) == 1) {
            got += c;
            lines -= c == '\n';
        }
        return got;
    }
};

int send_with_curl(int port, const QString &recipient, const QString &file)
{
    return QProcess::execute("curl",
        { "-s", QString("smtp://127.0.0.1:%1").arg(port), "--mail-from", "sender@example.com",
            "--mail-rcpt", recipient, "--upload-file", file });
}

QString sample_path()
{
    return QStringLiteral(LAPSEMAIL_SAMPLES "/welcome.eml");
}
} // namespace

class test_service : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void store_lapses_and_bounds();
    void api_data();
    void api();
    void api_refuses_large_bodies_and_unknown_paths();
    void smtp_conversations_data();
    void smtp_conversations();
    void smtp_over_sockets();
    void mail_over_smtp_shows_in_the_window();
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

void test_service::store_lapses_and_bounds()
{
    auto now = std::chrono::steady_clock::time_point();
    store_limits limits;
    limits.lapse = 120s;
    limits.max_mailboxes = 2;
    limits.max_mails = 3;
    mail_store store("lapse.test", limits, [&] { return now; });
    std::string address;
    QCOMPARE(store.apply("s1", "Alice", address), mail_store::claim::granted);
    QCOMPARE(address, std::string("alice@lapse.test"));
    QCOMPARE(store.apply("s2", "alice", address), mail_store::claim::taken);
    QCOMPARE(store.apply("s2", "bob", address), mail_store::claim::granted);
    QCOMPARE(store.apply("s3", "carol", address), mail_store::claim::full);

    for (int i = 0; i < 5; ++i)
        QVERIFY(store.deliver("ALICE@lapse.test", { std::to_string(i), {}, {}, {}, i }));
    QCOMPARE(store.apply("s1", "alice", address), mail_store::claim::granted); // keeps its mails
    std::vector<stored_mail> mails;
    QCOMPARE(store.fetch("s1", "alice@lapse.test", mails), mail_store::read::mails);
    QCOMPARE(mails.size(), size_t(3));
    QCOMPARE(*mails.front().subject, std::string("2")); // the oldest went first
    QCOMPARE(store.fetch("s2", "alice@lapse.test", mails), mail_store::read::not_yours);

    now += 100s;
    QCOMPARE(store.fetch("s1", "alice@lapse.test", mails), mail_store::read::mails); // renewed
    now += 30s; // bob: 130 s without a fetch; alice: 30 s
    QVERIFY(!store.accepts("bob@lapse.test"));
    QVERIFY(store.accepts("alice@lapse.test"));
    QCOMPARE(store.apply("s3", "bob", address), mail_store::claim::granted); // free again
    now += 121s;
    QCOMPARE(store.fetch("s1", "alice@lapse.test", mails), mail_store::read::unknown);
    QVERIFY(!store.deliver("alice@lapse.test", {}));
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

    s.service.mails().deliver(address, { "one", "<b>1</b>", "a@b", address, 1 });
    s.service.mails().deliver(address, { "two", {}, {}, {}, 2 });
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

    // The token comes back and is kept; a forged one, a flipped digit away, is replaced.
    const std::string token = cookie.substr(0, cookie.find(';'));
    const auto kept = raw.Post("/api/email_get", { { "Cookie", token } }, "email=x%40lapse.test",
        "application/x-www-form-urlencoded");
    QVERIFY(kept && !kept->has_header("Set-Cookie"));
    QCOMPARE(json::parse(kept->body)["msg"], json("服务器还未收到邮件"));
    std::string forged = token;
    forged.back() = forged.back() == '0' ? '1' : '0';
    const auto replaced = raw.Post("/api/email_get", { { "Cookie", forged } },
        "email=x%40lapse.test", "application/x-www-form-urlencoded");
    QVERIFY(replaced && replaced->has_header("Set-Cookie"));
    QCOMPARE(json::parse(replaced->body)["msg"], json("无权读取该邮箱"));
}

void test_service::smtp_conversations_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("codes"); // the first reply code after each line, "" for none
    QTest::newRow("whole conversation") << QStringList { "EHLO me", "MAIL FROM:<a@b>",
        "RCPT TO:<alice@lapse.test>", "DATA", "Subject: hi", "", "..dot", ".",
        "QUIT" } << QStringList { "250", "250", "250", "354", "", "", "", "250", "221" };
    QTest::newRow("out of order") << QStringList { "MAIL FROM:<a@b>", "HELO me",
        "RCPT TO:<alice@lapse.test>", "DATA", "MAIL FROM:<a@b>", "MAIL FROM:<a@b>" }
                                  << QStringList { "503", "250", "503", "503", "250", "503" };
    QTest::newRow("unknown recipient and syntax") << QStringList { "HELO me", "MAIL FROM:<a@b>",
        "RCPT TO:<nobody@lapse.test>", "RCPT TO:<alice@elsewhere.test>", "RCPT TO:alice",
        "DATA" } << QStringList { "250", "250", "550", "550", "501", "503" };
    QTest::newRow("verbs without arguments") << QStringList {
        "HELO me", "MAIL", "MAIL FROM", "MAIL:<a@b>", "MAIL FROM:<a@b>", "RCPT", "RCPT TO"
    } << QStringList { "250", "501", "501", "501", "250", "501", "501" };
    QTest::newRow("unknown, long and reset")
        << QStringList { "VRFY alice", "HELO me", QString(600, 'N'), "NOOP", "MAIL FROM:<a@b>",
               "RSET", "RCPT TO:<alice@lapse.test>" }
        << QStringList { "500", "250", "500", "250", "250", "250", "503" };
    QTest::newRow("too large") << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=99999999",
        "MAIL FROM:<a@b> SIZE=10", "RCPT TO:<alice@lapse.test>", "DATA", QString(300, 'x'), "." }
                               << QStringList { "250", "552", "250", "250", "354", "", "552" };
}

void test_service::smtp_conversations()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, codes);
    mail_store store("lapse.test", {});
    std::string address;
    store.apply("s", "alice", address);
    smtp_limits limits;
    limits.max_message = 200;
    smtp_session session(store, limits);
    QVERIFY(QString::fromStdString(session.greeting()).startsWith("220 "));
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(
            QString::fromStdString(session.feed(lines[i].toStdString()).text).left(3), codes[i]);
    std::vector<stored_mail> mails;
    store.fetch("s", address, mails);
    if (QTest::currentDataTag() == QLatin1String("whole conversation")) {
        QCOMPARE(mails.size(), size_t(1));
        QCOMPARE(*mails[0].subject, std::string("hi"));
        QCOMPARE(*mails[0].body, std::string(".dot<br>"));
    } else {
        QCOMPARE(mails.size(), size_t(0));
    }
}

void test_service::smtp_over_sockets()
{
    running_service s;
    const int port = s.service.smtp_port();
    const auto client = s.client();
    client->apply("alice");
    QCOMPARE(send_with_curl(port, "alice@lapse.test", sample_path()), 0);
    QCOMPARE(send_with_curl(port, "nobody@lapse.test", sample_path()), 55); // RCPT refused

    { // pipelined commands, answered in order
        smtp_socket raw(port);
        QVERIFY(raw.read(1).rfind("220 ", 0) == 0);
        raw.send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
                 "Subject: piped\r\n\r\nbody\r\n.\r\nQUIT\r\n");
        const std::string replies = raw.read(6);
        QCOMPARE(QString::fromStdString(replies).split("\r\n", Qt::SkipEmptyParts).size(), 6);
        QVERIFY(replies.find("250 2.0.0 OK: queued") != std::string::npos);
    }
    { // a connection dropped inside DATA keeps nothing
        smtp_socket raw(port);
        raw.read(1);
        raw.send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\nSubject: "
                 "lost\r\n");
        raw.read(4);
    }
    QTest::qWait(50);
    const json fetched = client->fetch("alice@lapse.test");
    QCOMPARE(fetched["data"].size(), size_t(2));
    QCOMPARE(fetched["data"][0]["subject"], json("欢迎使用 lapsemail"));
    QCOMPARE(fetched["data"][1]["subject"], json("piped"));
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
    QCOMPARE(send_with_curl(s.service.smtp_port(), "demo@lapse.test", sample_path()), 0);
    QTRY_COMPARE(fetches, 4); // one fetch may have been under way while the mail came in
    const QString shown = tber->toPlainText();
    QVERIFY2(shown.contains(QStringLiteral("标题:欢迎使用 lapsemail")), qPrintable(shown));
    QVERIFY(shown.contains(QStringLiteral("发件人:张三 <zhang.san@example.com>")));
    QVERIFY(shown.contains(QStringLiteral("SMTP")));
    ::thread->stop();
    delete ::thread;
    delete w;
}

QTEST_MAIN(test_service)
#include "test_service.moc"
