// The assembled service end to end: its command line, a mail over SMTP shown in the program's
// window, systemd told of its state, and the operators' listener.
#include "get_email.h"
#include "mail_browser.h"
#include "options.h"
#include "support/https_peer.h"
#include "support/running_service.h"
#include "support/service_calls.h"
#include "window.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

class test_service : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); } // raw clients write to closed peers
    void numbers_read_whole_or_refused_data();
    void numbers_read_whole_or_refused();
    void systemd_told_ready_and_fed_while_loops_answer();
    void health_and_metrics_on_their_own_listener();
    void mail_over_smtp_shows_in_the_window();
};

// A number that its unit or its field cannot hold is refused, never wrapped round to a small
// limit (17179869184G is 2^64 bytes: wrapped, SIZE 0 would be advertised).
void test_service::numbers_read_whole_or_refused_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("read"); // what --help would show for it; empty: refused
    const std::vector<std::array<const char *, 3>> cases {
        { "--mail-bytes", "10M", "10M" },
        { "--mail-bytes", "17179869183G", "17179869183G" }, // the largest that fits
        { "--mail-bytes", "17179869184G", "" }, // 2^64
        { "--mail-bytes", "18446744073709551616", "" }, // past strtoull
        { "--mail-bytes", "99999999999999999999999K", "" },
        { "--mail-bytes", "0", "" },
        { "--mail-bytes", "-1", "" },
        { "--mail-bytes", "+5", "" },
        { "--mail-bytes", " -1", "" }, // past the sign check, read as 2^64 - 1
        { "--mail-bytes", "5T", "" },
        { "--header-bytes", "6148914691236517888", "" }, // three of them wrap round to 2K
        { "--threads", "4294967297", "" }, // 2^32 + 1: wrapped, one loop
        { "--smtp-command-time", "18446744073709551615", "" }, // past what a clock can add
        { "--smtp-command-time", "300", "300" },
        { "--address-replying-bytes", "9M", "" }, // below one download of --attachment-bytes
        { "--address-replying-bytes", "10M", "10M" },
    };
    for (const auto &[flag, value, read] : cases)
        QTest::newRow((std::string(flag) + " " + value).c_str()) << flag << value << read;
}

void test_service::numbers_read_whole_or_refused()
{
    QFETCH(QString, flag);
    QFETCH(QString, value);
    QFETCH(QString, read);
    const std::string f = flag.toStdString(), v = value.toStdString();
    const char *argv[] = { "lapsemail-service", f.c_str(), v.c_str() };
    const auto row = std::find_if(option_table().begin(), option_table().end(),
        [&](const option_row &r) { return r.flag == f; });
    QVERIFY(row != option_table().end());
    try {
        const companion_options o = parse_options(3, argv, companion_options {});
        QVERIFY2(!read.isEmpty(), "taken, not refused");
        QCOMPARE(QString::fromStdString(row->shown(o)), read);
    } catch (const bad_option &e) {
        QVERIFY2(read.isEmpty(), e.what());
        QVERIFY2(std::string(e.what()).find(f) != std::string::npos, e.what());
    }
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
    const auto get = [&](const std::string &path) { return status_get(s, path); };
    QVERIFY(get("/livez").startsWith("HTTP/1.1 200 OK"));
    QVERIFY(get("/readyz").startsWith("HTTP/1.1 200 OK"));
    QVERIFY(get("/other").startsWith("HTTP/1.1 404"));
    QCOMPARE(msg(s.client()->apply("counted")), QStringLiteral("申请成功"));
    const QString scraped = get("/metrics");
    for (const char *line : { "lapsemail_api_requests_total{request=\"apply\",answer=\"granted\"} ",
             "# TYPE lapsemail_store_call_seconds histogram",
             "lapsemail_store_calls_total{operation=\"claim\",outcome=\"answered\"} ",
             "lapsemail_connections_open{port=\"api\"} ", "process_resident_memory_bytes " })
        QVERIFY2(scraped.contains(line), line);
    s.service.stop();
    QTRY_VERIFY(!get("/readyz").startsWith("HTTP/1.1 200"));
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

QTEST_MAIN(test_service)
#include "test_service.moc"
