// The mailbox worker and display: the real window, the real worker, the HTTPS test peer.
#include "get_email.h"
#include "mail_browser.h"
#include "protocol.h"
#include "support/capture_stdout.h"
#include "support/https_peer.h"
#include "support/window_fixture.h"
#include "window.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextTable>
#include <QtTest>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#endif

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
const char *const apply_path = "/api/email_apply";

scripted_reply reply_of(const json &body, std::chrono::milliseconds delay = 0ms)
{
    scripted_reply reply = reply_with(body.dump());
    reply.delay = delay;
    return reply;
}

const json granted = { { "msg", "申请成功" }, { "data", "alice@lapse.test" } };
const json no_mail = { { "msg", "服务器还未收到邮件" } };

json fetched(const json &mails)
{
    return { { "msg", "获取邮件成功" }, { "data", mails } };
}

json sample_mail(const std::string &tag)
{
    return { { "subject", "S" + tag }, { "body", "B" + tag }, { "from", "F" + tag },
        { "to", "T" + tag }, { "time", 1700000000 } };
}

// The display's paragraphs as plain text.
QStringList paragraphs()
{
    QStringList all;
    for (QTextBlock b = tber->document()->begin(); b.isValid(); b = b.next())
        all << b.text();
    return all;
}

#if __has_include(<xcb/xcb.h>)
// What Qt's xcb plug-in hands the application's native event filters when another client
// destroys the window.
void destroy_from_outside(QWidget *window)
{
    xcb_destroy_notify_event_t destroyed {};
    destroyed.response_type = XCB_DESTROY_NOTIFY;
    destroyed.event = destroyed.window = static_cast<xcb_window_t>(window->internalWinId());
    long result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent(
        "xcb_generic_event_t", &destroyed, &result);
}
#else
void destroy_from_outside(QWidget *) { }
#endif

bool all_red()
{
    for (QTextBlock b = tber->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().foreground().color() != QColor(0xFF, 0, 0))
                return false;
    return true;
}
} // namespace

class test_mailbox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void conversion_data();
    void conversion();
    void countdown_follows_the_worker();
    void displays_after_each_fetch_data();
    void displays_after_each_fetch();
    void another_message_changes_nothing();
    void header_texts_are_plain_and_bodies_rich();
    void bad_time_ends_the_run_after_the_mails_before_it();
    void failing_first_apply();
    void refused_apply_enables_the_button();
    void a_click_after_a_failure_claims_again_with_the_old_cookies();
    void a_click_during_a_run_does_nothing();
    void mail_markup_reads_and_follows_nothing_data();
    void mail_markup_reads_and_follows_nothing();
    void unchanged_refresh_keeps_scroll_and_selection();
    void a_new_mail_alerts_a_window_that_is_not_active_data();
    void a_new_mail_alerts_a_window_that_is_not_active();
    void trace_lines();
    void closing_in_every_state_data();
    void closing_in_every_state();
};

void test_mailbox::initTestCase()
{
    qputenv("TZ", "Asia/Shanghai");
    tzset();
}

void test_mailbox::conversion_data()
{
    QTest::addColumn<QByteArray>("mail");
    QTest::addColumn<QStringList>("item"); // subject, body, sender, recipient, date
    QTest::addColumn<QString>("failure");
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QTest::newRow("texts unchanged")
        << QByteArray(
               R"({"subject":" <b>Hi</b> ","body":"<p>x</p>","from":"a <a@b>","to":"","time":0})")
        << QStringList { " <b>Hi</b> ", "<p>x</p>", "a <a@b>", "", "1970-01-01" } << "";
    QTest::newRow("absent and null") << QByteArray(R"({"subject":null})")
                                     << QStringList { "None", "None", "None", "None", today } << "";
    QTest::newRow("64-bit limits") << QByteArray(
        R"({"subject":9223372036854775807,"body":-9223372036854775808,"from":18446744073709551615,"to":0,"time":null})")
                                   << QStringList { "9223372036854775807", "-9223372036854775808",
                                          "18446744073709551615", "0", today }
                                   << "";
    QTest::newRow("other values as compact JSON")
        << QByteArray(R"({"subject":1.5,"body":true,"from":[1, "a"],"to":{"k": false}})")
        << QStringList { "1.5", "true", R"([1,"a"])", R"({"k":false})", today } << "";
    QTest::newRow("local date, not UTC")
        << QByteArray(R"({"time":1700000000})") // 2023-11-14 22:13 UTC
        << QStringList { "None", "None", "None", "None", "2023-11-15" } << "";
    QTest::newRow("fraction dropped")
        << QByteArray(R"({"time":1699977599.999})") // 23:59:59.999 in Shanghai
        << QStringList { "None", "None", "None", "None", "2023-11-14" } << "";
    QTest::newRow("last four-digit year")
        << QByteArray(R"({"time":253402271999})")
        << QStringList { "None", "None", "None", "None", "9999-12-31" } << "";
    QTest::newRow("first year") << QByteArray(R"({"time":-62135596800})")
                                << QStringList { "None", "None", "None", "None", "0001-01-01" }
                                << "";
    QTest::newRow("beyond year 9999") << QByteArray(R"({"time":253402300800})") << QStringList()
                                      << "mail time 253402300800 has no four-digit year";
    QTest::newRow("huge unsigned")
        << QByteArray(R"({"time":18446744073709551615})") << QStringList()
        << "mail time 18446744073709551615 has no four-digit year";
    QTest::newRow("most negative")
        << QByteArray(R"({"time":-9223372036854775808})") << QStringList()
        << "mail time -9223372036854775808 has no four-digit year";
    QTest::newRow("huge double") << QByteArray(R"({"time":1e300})") << QStringList()
                                 << "mail time 1e+300 has no four-digit year";
    QTest::newRow("text time") << QByteArray(R"({"time":"1700000000"})") << QStringList()
                               << "mail time \"1700000000\" is not a number";
    QTest::newRow("boolean time") << QByteArray(R"({"time":true})") << QStringList()
                                  << "mail time true is not a number";
    QTest::newRow("not an object")
        << QByteArray(R"([1])") << QStringList() << "a mail is not an object but array";
}

void test_mailbox::conversion()
{
    QFETCH(QByteArray, mail);
    QFETCH(QStringList, item);
    QFETCH(QString, failure);
    try {
        const MailItem got = to_mail_item(json::parse(mail.toStdString()));
        QCOMPARE(QStringList({ got.subject, got.body, got.sender, got.recipient, got.date }), item);
        QVERIFY(failure.isEmpty());
    } catch (const mailbox_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()), failure);
    }
}

void test_mailbox::countdown_follows_the_worker()
{
    window_fixture f({ reply_of(granted) }, { reply_of(no_mail, 300ms) });
    f.click();
    QVERIFY(f.peer.wait_for(2)); // the first fetch is at the peer, which holds it back
    QTRY_COMPARE(line_time->text(), QStringLiteral("1"));
    QTRY_COMPARE(paragraphs(), QStringList { QStringLiteral("你的邮箱号码:alice@lapse.test") });
    QCOMPARE(but->text(), QStringLiteral("开始接收邮箱"));
    QVERIFY(!but->isEnabled());
    QVERIFY(f.handled_fetches(1));
    // The field as each notification left it, however far the worker has counted since.
    QCOMPARE(f.shown_counts.mid(0, 11),
        QStringList({ "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "10" }));
    QCOMPARE(f.counts.mid(0, 11), QList<int>({ 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 10 }));
    QVERIFY(!line_time->isEnabled());
}

void test_mailbox::displays_after_each_fetch_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QStringList>("shown");
    const QString address = QStringLiteral("你的邮箱号码:alice@lapse.test");
    const QStringList two_mails = { address, "标题:SB", "内容:BB", "发件人:FB", "收件人:TB",
        "时间:2023-11-15", "标题:SA", "内容:BA", "发件人:FA", "收件人:TA", "时间:2023-11-15" };
    QTest::newRow("no mail") << QByteArray(no_mail.dump().c_str()) << false
                             << QStringList { address, QStringLiteral("服务器还未收到邮件!") };
    QTest::newRow("empty list") << QByteArray(fetched(json::array()).dump().c_str()) << false
                                << QStringList { address };
    QTest::newRow("two mails, the last first")
        << QByteArray(fetched({ sample_mail("A"), sample_mail("B") }).dump().c_str()) << false
        << two_mails;
    QTest::newRow("two mails, gzip-compressed")
        << QByteArray(fetched({ sample_mail("A"), sample_mail("B") }).dump().c_str()) << true
        << two_mails;
}

void test_mailbox::displays_after_each_fetch()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, compressed);
    QFETCH(QStringList, shown);
    scripted_reply fetch = reply_with(reply.toStdString());
    if (compressed) {
        fetch.body = gzip(fetch.body);
        fetch.headers = { { "Content-Encoding", "gzip" } };
    }
    window_fixture f({ reply_of(granted) }, { fetch });
    f.click();
    QVERIFY(f.handled_fetches(2)); // the second fetch wipes and shows the same again
    QVERIFY(!but->isEnabled()); // the second fetch wipes and shows the same again
    QCOMPARE(paragraphs(), shown);
    QVERIFY(all_red());
}

void test_mailbox::another_message_changes_nothing()
{
    window_fixture f({ reply_of(granted) },
        { reply_of(no_mail), reply_of({ { "msg", "稍后再试" } }), reply_of({ { "data", 1 } }) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    const QStringList before = paragraphs();
    QCOMPARE(before.size(), 2);
    QVERIFY(f.handled_fetches(3));
    QCOMPARE(paragraphs(), before);
    QVERIFY(!but->isEnabled());
}

void test_mailbox::header_texts_are_plain_and_bodies_rich()
{
    const json alice = { { "from", "Alice <alice@example.com>" }, { "to", "<b>bob</b>" },
        { "body", "<table><tr><td>1</td><td>2</td></tr></table>" }, { "time", 0 } };
    window_fixture f({ reply_of(granted) }, { reply_of(fetched(json::array({ alice }))) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    const QString text = tber->toPlainText();
    QVERIFY2(text.contains("发件人:Alice <alice@example.com>"), qPrintable(text));
    QVERIFY(text.contains("收件人:<b>bob</b>"));
    QVERIFY(text.contains("标题:None"));
    int tables = 0;
    for (QTextFrame *frame : tber->document()->rootFrame()->childFrames())
        tables += qobject_cast<QTextTable *>(frame) != nullptr;
    QCOMPARE(tables, 1);
}

void test_mailbox::bad_time_ends_the_run_after_the_mails_before_it()
{
    json broken = sample_mail("A");
    broken["time"] = "yesterday";
    capture_stdout out;
    window_fixture f({ reply_of(granted) }, { reply_of(fetched({ broken, sample_mail("B") })) });
    f.click();
    QTRY_COMPARE(f.failures, 1);
    QVERIFY(but->isEnabled());
    QCOMPARE(but->text(), QStringLiteral("开始接收邮箱"));
    QTRY_COMPARE(paragraphs().size(), 6);
    QCOMPARE(paragraphs()[1], QStringLiteral("标题:SB"));
    QCOMPARE(out.lines().last(), QStringLiteral("mail time \"yesterday\" is not a number"));
}

void test_mailbox::failing_first_apply()
{
    capture_stdout out;
    scripted_reply page;
    page.body = "<html>Service Unavailable</html>";
    page.status = 503;
    window_fixture f({ page });
    f.click();
    QTRY_COMPARE(f.failures, 1);
    QVERIFY(but->isEnabled());
    QCOMPARE(but->text(), QStringLiteral("开始申请"));
    QVERIFY(tber->toPlainText().isEmpty());
    QCOMPARE(line_time->text(), QStringLiteral("10"));
    const QString where = QString::fromStdString("https://" + f.peer.host() + apply_path);
    QVERIFY2(out.lines().last().startsWith(where + ": HTTP 503: reply is not JSON: "),
        qPrintable(out.lines().last()));
    QCOMPARE(f.peer.requests().size(), size_t(1));
}

void test_mailbox::refused_apply_enables_the_button()
{
    capture_stdout out;
    window_fixture f({ reply_of({ { "msg", "用户名已被占用" } }) });
    f.click();
    QTRY_COMPARE(f.failures, 1);
    QVERIFY(but->isEnabled());
    QCOMPARE(f.descriptions, QStringList { QStringLiteral("apply refused: \"用户名已被占用\"") });
    QCOMPARE(but->text(), QStringLiteral("开始申请"));
    QVERIFY(tber->toPlainText().isEmpty());
    QTest::qWait(50);
    QCOMPARE(f.peer.requests().size(), size_t(1));
    const QStringList lines = out.lines();
    QCOMPARE(lines.mid(lines.size() - 2),
        QStringList({ R"({"msg":"用户名已被占用"})", R"(apply refused: "用户名已被占用")" }));
}

void test_mailbox::a_click_after_a_failure_claims_again_with_the_old_cookies()
{
    scripted_reply first = reply_of(granted);
    first.set_cookie = "session=one; Path=/";
    scripted_reply gone;
    gone.body = "gateway timeout";
    window_fixture f({ first, reply_of({ { "msg", "申请成功" }, { "data", "bob@lapse.test" } }) },
        { gone, reply_of(no_mail) });
    f.click();
    QTRY_COMPARE(f.failures, 1);
    QVERIFY(but->isEnabled());
    QCOMPARE(but->text(), QStringLiteral("开始接收邮箱"));
    line->setText("bob");
    f.click();
    QTRY_COMPARE(
        paragraphs(), QStringList({ "你的邮箱号码:bob@lapse.test", "服务器还未收到邮件!" }));
    const auto seen = f.peer.requests();
    QCOMPARE(seen[2].path, std::string(apply_path));
    QCOMPARE(seen[2].body, std::string("email_name=bob&site=%40lapse.test"));
    QCOMPARE(seen[2].headers.find("Cookie")->second, std::string("session=one"));
    QCOMPARE(seen[3].body, std::string("email=bob%40lapse.test"));
}

void test_mailbox::a_click_during_a_run_does_nothing()
{
    window_fixture f({ reply_of(granted) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    ::thread->start_run("other"); // the button is disabled; the operation itself must hold too
    QVERIFY(f.handled_fetches(2));
    for (const recorded_request &r : f.peer.requests())
        QVERIFY(r.body.find("other") == std::string::npos);
}

void test_mailbox::mail_markup_reads_and_follows_nothing_data()
{
    // Lines that extend the display are appended; others replace it with a new document.
    QTest::addColumn<bool>("replacing");
    QTest::newRow("appended to the address line") << false;
    QTest::newRow("replacing another display") << true;
}

void test_mailbox::mail_markup_reads_and_follows_nothing()
{
    QFETCH(bool, replacing);
    QTemporaryDir dir;
    const QString picture = dir.filePath("big.png");
    QImage(400, 400, QImage::Format_RGB32).save(picture);
    const std::string url = QUrl::fromLocalFile(picture).toString().toStdString();
    json trap = sample_mail("A");
    trap["body"] = "<img src=\"file:///dev/zero\"><img src=\"" + url + "\"><img src=\""
        + picture.toStdString() + "\"><a href=\"https://example.invalid/\">LINK</a>"
        + "<link rel=\"stylesheet\" href=\"file:///dev/zero\">";
    std::vector<scripted_reply> fetches { reply_of(fetched(json::array({ trap }))) };
    if (replacing)
        fetches.insert(fetches.begin(), reply_of(no_mail));
    window_fixture f({ reply_of(granted) }, fetches);
    f.click();
    QVERIFY(f.handled_fetches(replacing ? 2 : 1));
    QVERIFY(tber->toPlainText().contains("LINK"));
    QVERIFY2(tber->document()->size().height() < 300, "a picture was read from the disk");

    QTextCursor at = tber->document()->find("LINK");
    QVERIFY(!at.isNull());
    const QString before = tber->toHtml();
    QTest::mouseClick(tber->viewport(), Qt::LeftButton, {}, tber->cursorRect(at).center());
    QTest::qWait(20);
    QVERIFY(tber->source().isEmpty());
    QCOMPARE(tber->toHtml(), before);
}

void test_mailbox::unchanged_refresh_keeps_scroll_and_selection()
{
    json mails = json::array();
    for (int i = 0; i < 60; ++i)
        mails.push_back(sample_mail(std::to_string(i)));
    window_fixture f({ reply_of(granted) }, { reply_of(fetched(mails)) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    QScrollBar *bar = tber->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum() / 2);
    QTextCursor selection = tber->document()->find("标题:S30");
    tber->setTextCursor(selection);
    const int value = bar->value();
    const QString document = tber->toHtml();

    QVERIFY(f.handled_fetches(3));
    QCOMPARE(bar->value(), value);
    QCOMPARE(tber->textCursor().selectedText(), QStringLiteral("标题:S30"));
    QCOMPARE(tber->toHtml(), document);
}

void test_mailbox::a_new_mail_alerts_a_window_that_is_not_active_data()
{
    QTest::addColumn<bool>("active");
    QTest::newRow("another window is active") << false;
    QTest::newRow("the window is active") << true;
}

void test_mailbox::a_new_mail_alerts_a_window_that_is_not_active()
{
    QFETCH(bool, active);
    const json a = sample_mail("A");
    const json b = sample_mail("B");
    // Nothing; A, new; A again; B beside A, new; A alone; A and a second A, new; the same again.
    window_fixture f({ reply_of(granted) },
        { reply_of(no_mail), reply_of(fetched(json::array({ a }))),
            reply_of(fetched(json::array({ a }))), reply_of(fetched({ a, b })),
            reply_of(fetched(json::array({ a }))), reply_of(fetched({ a, a })) });
    QWidget other;
    other.show();
    QWidget *focus = active ? w : &other;
    focus->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(focus));
    QList<int> alerted; // alerts so far as each countdown begins: after the apply, then each fetch
    QObject::connect(::thread, &get_email::countdown_changed, w, [&](int n) {
        if (n == 10)
            alerted << f.alerts.size();
    });
    f.click();
    QVERIFY(f.handled_fetches(7));
    QCOMPARE(alerted.mid(0, 8),
        active ? QList<int>({ 0, 0, 0, 0, 0, 0, 0, 0 }) : QList<int>({ 0, 0, 1, 1, 2, 2, 3, 3 }));
    for (QWidget *window : f.alerts)
        QCOMPARE(window, w);
}

void test_mailbox::trace_lines()
{
    capture_stdout out;
    window_fixture f(
        { reply_of(granted) }, { reply_of(no_mail), reply_of(fetched(json::array())) });
    line->setText("a b");
    f.click();
    QVERIFY(f.handled_fetches(2));
    ::thread->stop();
    const QStringList lines = out.lines();
    out.restore();
    QCOMPARE(lines.mid(0, 7),
        QStringList({ R"({"email_name":"a b","site":"@lapse.test"})", "申请成功!",
            "你的邮箱号码:alice@lapse.test", QString::fromStdString(no_mail.dump()),
            "服务器还未收到邮件！", QString::fromStdString(fetched(json::array()).dump()),
            "获取邮件成功" }));
}

void test_mailbox::closing_in_every_state_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("idle") << 0;
    QTest::newRow("applying, stalled") << 1;
    QTest::newRow("counting") << 2;
    QTest::newRow("fetching, stalled") << 3;
    QTest::newRow("failed") << 4;
    QTest::newRow("donation dialog open, session ends") << 5;
#if __has_include(<xcb/xcb.h>)
    QTest::newRow("counting, window destroyed by another X11 client") << 6;
#endif
}

void test_mailbox::closing_in_every_state()
{
    QFETCH(int, state);
    scripted_reply stalled_apply = reply_of(granted, 60s);
    scripted_reply stalled_fetch = reply_of(no_mail, 60s);
    scripted_reply refused = reply_of({ { "msg", "no" } });
    window_fixture f({ state == 1         ? stalled_apply
                             : state == 4 ? refused
                                          : reply_of(granted) },
        { stalled_fetch }, state == 2 || state == 6 ? 200ms : 5ms);
    if (state != 0)
        f.click();
    if (state == 1 || state == 4)
        QVERIFY(f.peer.wait_for(1));
    if (state == 2 || state == 6)
        QTRY_COMPARE(line_time->text(), QStringLiteral("9"));
    if (state == 3 || state == 5)
        QVERIFY(f.peer.wait_for(2));
    std::size_t sent = 0;
    QElapsedTimer clock;
    QTimer guard; // a loop that the closing did not end fails the time check below
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QApplication::quit(); });
    guard.start(5000);
    QTimer::singleShot(0, [&] {
        sent = f.peer.requests().size();
        if (state == 5) {
            QTimer::singleShot(20, [&] {
                clock.start();
                QApplication::quit();
            });
            QTest::mouseClick(but2, Qt::LeftButton); // opens the modal dialog
        } else if (state == 6) {
            clock.start();
            destroy_from_outside(w);
        } else {
            clock.start();
            w->close();
        }
    });
    QCOMPARE(run_window(), 0);
    QVERIFY(!::thread->isRunning());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(30);
    QCOMPARE(f.peer.requests().size(), sent);
    f.click(); // a stopped worker starts no run
    QTest::qWait(30);
    QCOMPARE(f.peer.requests().size(), sent);
}

QTEST_MAIN(test_mailbox)
#include "test_mailbox.moc"
