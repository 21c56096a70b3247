// Faults on the real HTTPS path end the run with one trace line and the button enabled; and the
// window closes cleanly whatever the worker is doing.
#include "support/capture_stdout.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTimer>

using namespace std::chrono_literals;

namespace {
const char granted[] = R"({"msg":"申请成功","data":"alice@lapse.test"})";
const char no_mail[] = R"({"msg":"服务器还未收到邮件"})";
} // namespace

class test_faults : public QObject
{
    Q_OBJECT

private slots:
    void faults_end_the_run_data();
    void faults_end_the_run();
    void closing_soak();
};

// Each way a peer can fail the program; the certificate faults come first, in the order of the
// certificates they use.
enum fault {
    refused_port,
    unresolvable_host,
    untrusted_ca,
    wrong_host_name,
    expired_certificate,
    reset_mid_body,
    stalled_peer,
    huge_body,
    deep_nesting,
    invalid_utf8,
    empty_body,
    lying_encoding,
    list_that_is_no_list,
    success_without_address,
    gzip_bomb,
    error_page
};
Q_DECLARE_METATYPE(fault)

void test_faults::faults_end_the_run_data()
{
    QTest::addColumn<fault>("broken_by");
    QTest::addColumn<QString>("trace"); // a part of the one trace line that the failure writes
    QTest::newRow("refused port") << refused_port << "Couldn't connect to server";
    QTest::newRow("unresolvable host") << unresolvable_host << "resolve";
    QTest::newRow("untrusted CA") << untrusted_ca << "unable to get local issuer certificate";
    QTest::newRow("wrong host name")
        << wrong_host_name << "no alternative certificate subject name";
    QTest::newRow("expired certificate") << expired_certificate << "certificate has expired";
    QTest::newRow("reset in the middle of the body") << reset_mid_body << "transfer closed";
    QTest::newRow("stalled peer") << stalled_peer << "nothing received for 300 ms";
    QTest::newRow("100 MiB body") << huge_body << "reply larger than 8388608 bytes";
    QTest::newRow("nested a million levels")
        << deep_nesting << "reply is nested deeper than 64 levels";
    QTest::newRow("invalid UTF-8") << invalid_utf8 << "reply is not JSON";
    QTest::newRow("empty body") << empty_body << "reply is not JSON";
    QTest::newRow("Content-Encoding that lies")
        << lying_encoding << "HTTP 200: Error while processing content unencoding";
    QTest::newRow("mail list that is no list")
        << list_that_is_no_list << "fetch reply has no mail list";
    QTest::newRow("success without an address")
        << success_without_address << "apply reply carries no address";
    QTest::newRow("gzip bomb") << gzip_bomb << "HTTP 200: reply larger than 8388608 bytes";
    QTest::newRow("error page") << error_page << "/api/email_get: HTTP 502: reply is not JSON";
}

void test_faults::faults_end_the_run()
{
    QFETCH(fault, broken_by);
    QFETCH(QString, trace);
    std::vector<scripted_reply> applies { reply_with(granted) };
    std::vector<scripted_reply> fetches { reply_with(no_mail) };
    scripted_reply &broken = broken_by == success_without_address ? applies[0] : fetches[0];
    switch (broken_by) {
    case reset_mid_body:
        broken.body = std::string(4096, ' ') + no_mail;
        broken.drop = true;
        break;
    case stalled_peer:
        broken.delay = 30s;
        break;
    case huge_body:
        broken.body = std::string(100 << 20, ' ');
        broken.chunked = true;
        break;
    case deep_nesting:
        broken.body = std::string(1000000, '[') + std::string(1000000, ']');
        break;
    case invalid_utf8:
        broken.body = "{\"msg\":\"\xc3\x28\"}";
        break;
    case empty_body:
        broken.body.clear();
        break;
    case lying_encoding:
        broken.headers = { { "Content-Encoding", "gzip" } }; // on a body that is not compressed
        break;
    case list_that_is_no_list:
        broken.body = R"({"msg":"获取邮件成功","data":{"0":{}}})";
        break;
    case success_without_address:
        broken.body = R"({"msg":"申请成功","data":null})";
        break;
    case gzip_bomb:
        broken.body = gzip(no_mail + std::string(100 << 20, ' '));
        broken.headers = { { "Content-Encoding", "gzip" } };
        break;
    case error_page:
        broken.status = 502;
        broken.body = "<html><body>502 Bad Gateway</body></html>";
        broken.content_type = "text/html";
        break;
    case refused_port: // these break the connection, not the reply: the settings below
    case unresolvable_host:
    case untrusted_ca:
    case wrong_host_name:
    case expired_certificate:
        break;
    }
    const char *const certs[] = { "server", "server", "untrusted", "otherhost", "expired" };
    capture_stdout out;
    window_fixture f(applies, fetches, 5ms,
        broken_by <= expired_certificate ? certs[broken_by] : "server", [&](service_settings &s) {
            if (broken_by == stalled_peer)
                s.limits.silence = 300ms;
            if (broken_by == unresolvable_host)
                s.host = "no-such-host.invalid";
            if (broken_by == refused_port)
                s.host = https_peer().host(); // a port that was just closed
        });
    f.click();
    // A ceiling, not a wait: under a sanitizer beside a full suite, the peer's 100 MiB and the
    // client's first 8 MiB of it have taken longer than 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(f.failures, 1, 60000);
    QVERIFY(but->isEnabled());
    const QStringList lines = out.lines();
    out.restore();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().contains(trace), qPrintable(lines.last()));
    if (broken_by >= untrusted_ca && broken_by <= expired_certificate)
        QVERIFY(f.peer.requests().empty()); // a peer that is not trusted hears nothing
}

void test_faults::closing_soak()
{
    // Each cycle builds the window, takes it to a state drawn at random, and closes it.
    for (int cycle = 0; cycle < 100; ++cycle) {
        const int state = QRandomGenerator::global()->bounded(6);
        scripted_reply apply = reply_with(state == 4 ? R"({"msg":"no"})" : granted);
        if (state == 1)
            apply.delay = 60s;
        scripted_reply fetch = reply_with(no_mail);
        if (state == 3)
            fetch.delay = 60s;
        window_fixture f({ apply }, { fetch }, 2ms);
        line->setText("soak");
        if (state != 0)
            f.click();
        if (state == 1 || state == 4)
            QVERIFY(f.peer.wait_for(1));
        if (state == 2 || state == 3 || state == 5)
            QVERIFY(f.peer.wait_for(2));
        // Counted as the loop ends, just before run_window's own handler stops the worker: the
        // worker goes on while the window closes or the dialog opens, which a slow build makes
        // long.
        std::size_t sent = 0;
        const QMetaObject::Connection counting = QObject::connect(
            qApp, &QCoreApplication::aboutToQuit, [&] { sent = f.peer.requests().size(); });
        QTimer::singleShot(0, [&] {
            if (state == 5) {
                QTimer::singleShot(5, [] { QApplication::quit(); });
                QTest::mouseClick(but2, Qt::LeftButton);
            } else {
                w->close();
            }
        });
        QCOMPARE(run_window(), 0);
        QObject::disconnect(counting);
        QVERIFY(!::thread->isRunning());
        // at most the request that was already on its way when the loop ended
        const std::size_t after = f.peer.requests().size();
        QVERIFY2(after <= sent + 1,
            qPrintable(
                QStringLiteral("state %1: %2 requests, then %3").arg(state).arg(sent).arg(after)));
        QTest::qWait(20);
        QCOMPARE(f.peer.requests().size(), after);
    }
}

QTEST_MAIN(test_faults)
#include "test_faults.moc"
