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

void test_faults::faults_end_the_run_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("trace"); // a part of the one trace line that the failure writes
    QTest::newRow("refused port") << 0 << "Couldn't connect to server";
    QTest::newRow("unresolvable host") << 1 << "resolve";
    QTest::newRow("untrusted CA") << 2 << "unable to get local issuer certificate";
    QTest::newRow("wrong host name") << 3 << "no alternative certificate subject name";
    QTest::newRow("expired certificate") << 4 << "certificate has expired";
    QTest::newRow("reset in the middle of the body") << 5 << "transfer closed";
    QTest::newRow("stalled peer") << 6 << "nothing received for 300 ms";
    QTest::newRow("100 MiB body") << 7 << "reply larger than 8388608 bytes";
    QTest::newRow("nested a million levels") << 8 << "reply is nested deeper than 64 levels";
    QTest::newRow("invalid UTF-8") << 9 << "reply is not JSON";
    QTest::newRow("empty body") << 10 << "reply is not JSON";
    QTest::newRow("Content-Encoding that lies")
        << 11 << "HTTP 200: Error while processing content unencoding";
    QTest::newRow("mail list that is no list") << 12 << "fetch reply has no mail list";
    QTest::newRow("success without an address") << 13 << "apply reply carries no address";
    QTest::newRow("gzip bomb") << 14 << "HTTP 200: reply larger than 8388608 bytes";
    QTest::newRow("error page") << 15 << "/api/email_get: HTTP 502: reply is not JSON";
}

void test_faults::faults_end_the_run()
{
    QFETCH(int, fault);
    QFETCH(QString, trace);
    std::vector<scripted_reply> applies { reply_with(granted) };
    std::vector<scripted_reply> fetches { reply_with(no_mail) };
    scripted_reply &broken = fault == 13 ? applies[0] : fetches[0];
    switch (fault) {
    case 5:
        broken.body = std::string(4096, ' ') + no_mail;
        broken.drop = true;
        break;
    case 6:
        broken.delay = 30s;
        break;
    case 7:
        broken.body = std::string(100 << 20, ' ');
        broken.chunked = true;
        break;
    case 8:
        broken.body = std::string(1000000, '[') + std::string(1000000, ']');
        break;
    case 9:
        broken.body = "{\"msg\":\"\xc3\x28\"}";
        break;
    case 10:
        broken.body.clear();
        break;
    case 11:
        broken.headers = { { "Content-Encoding", "gzip" } }; // on a body that is not compressed
        break;
    case 12:
        broken.body = R"({"msg":"获取邮件成功","data":{"0":{}}})";
        break;
    case 13:
        broken.body = R"({"msg":"申请成功","data":null})";
        break;
    case 14:
        broken.body = gzip(no_mail + std::string(100 << 20, ' '));
        broken.headers = { { "Content-Encoding", "gzip" } };
        break;
    case 15:
        broken.status = 502;
        broken.body = "<html><body>502 Bad Gateway</body></html>";
        broken.content_type = "text/html";
        break;
    }
    const char *const certs[] = { "server", "server", "untrusted", "otherhost", "expired" };
    capture_stdout out;
    window_fixture f(
        applies, fetches, 5ms, fault <= 4 ? certs[fault] : "server", [&](service_settings &s) {
            if (fault == 6)
                s.limits.silence = 300ms;
            if (fault == 1)
                s.host = "no-such-host.invalid";
            if (fault == 0)
                s.host = https_peer().host(); // a port that was just closed
        });
    f.click();
    QTRY_COMPARE_WITH_TIMEOUT(f.failures, 1, 10000);
    QVERIFY(but->isEnabled());
    const QStringList lines = out.lines();
    out.restore();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().contains(trace), qPrintable(lines.last()));
    if (fault >= 2 && fault <= 4)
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
