// The mailbox worker and display: the real window, the real worker, the HTTPS test peer.
#include "get_email.h"
#include "mail_browser.h"
#include "service_settings.h"
#include "support/capture_stdout.h"
#include "support/https_peer.h"
#include "support/window_fixture.h"
#include "window.h"

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextTable>
#include <QtTest>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A TCP port of this machine that listens and tells whether anything connected to it.
class listening_port
{
public:
    listening_port()
    {
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&at), size) == 0 && ::listen(fd, 8) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size) == 0)
            port = ntohs(at.sin_port);
    }
    ~listening_port() { ::close(fd); }
    listening_port(const listening_port &) = delete;
    listening_port &operator=(const listening_port &) = delete;

    bool connected() const
    {
        pollfd waiting { fd, POLLIN, 0 };
        return ::poll(&waiting, 1, 0) > 0;
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    int port = 0;

private:
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
};

const QColor green(0, 160, 80);
const QColor blue(30, 60, 200);

QImage solid(int width, int height, QColor colour = green)
{
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(colour);
    return picture;
}

QImage noise(int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.setPixel(x, y, random.generate());
    return picture;
}

QByteArray encoded(const QImage &picture, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, format);
    return bytes;
}

QString data_url(const QByteArray &type, const QByteArray &bytes)
{
    return QString::fromLatin1("data:" + type + ";base64," + bytes.toBase64());
}

// A GIF of one colour, packed by hand, as Qt reads GIF but does not write it: every pixel is a
// clear code and index 0, so that the codes stay three bits wide.
QByteArray gif_of(int width, int height, QColor colour)
{
    QByteArray gif("GIF89a");
    const auto word
        = [&gif](int value) { gif.append(char(value & 0xff)).append(char(value >> 8)); };
    word(width);
    word(height);
    gif.append("\x80\0\0", 3); // a global table of two colours
    gif.append(char(colour.red())).append(char(colour.green())).append(char(colour.blue()));
    gif.append(3, '\0').append(',');
    word(0);
    word(0);
    word(width);
    word(height);
    gif.append('\0').append('\2'); // no local table; LZW codes of 2 + 1 bits
    QByteArray codes;
    quint32 bits = 0;
    int count = 0;
    const auto put = [&](quint32 code) {
        bits |= code << count;
        for (count += 3; count >= 8; count -= 8, bits >>= 8)
            codes.append(char(bits & 0xff));
    };
    for (int i = 0; i < width * height; ++i) {
        put(4);
        put(0);
    }
    put(5);
    if (count > 0)
        codes.append(char(bits & 0xff));
    for (int at = 0; at < codes.size(); at += 255)
        gif.append(char(qMin(255, codes.size() - at))).append(codes.mid(at, 255));
    return gif.append('\0').append(';');
}

// The bounding rectangle of the display's pixels that show `colour`, give or take a little, with
// the display scrolled to its end, where the last mail's body is.
QRect shown_in(QColor colour)
{
    QScrollBar *bar = tber->verticalScrollBar();
    bar->setValue(bar->maximum());
    const QImage grab = tber->viewport()->grab().toImage();
    QRect box;
    for (int y = 0; y < grab.height(); ++y)
        for (int x = 0; x < grab.width(); ++x) {
            const QColor seen = grab.pixelColor(x, y);
            if (qAbs(seen.red() - colour.red()) + qAbs(seen.green() - colour.green())
                    + qAbs(seen.blue() - colour.blue())
                < 16)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// The picture the display holds for a source: a blank 1 by 1 when it was not shown.
QSize held(const QString &src)
{
    return tber->document()
        ->resource(QTextDocument::ImageResource, QUrl(src))
        .value<QImage>()
        .size();
}

// A sample mail with this body.
json mail_with_body(const QString &body)
{
    json mail = sample_mail("A");
    mail["body"] = body.toStdString();
    return mail;
}

// A mail of the scrolling tests, by its tag: "code" holds a verification code, "new…" a table and
// a picture, and the others text, a table, a list or a picture by their number.
json varied_mail(const QString &tag)
{
    const QString picture
        = "<img src=\"" + data_url("image/png", encoded(solid(60, 40), "PNG")) + "\">";
    QString body;
    if (tag == "code")
        body = "您的验证码是 <b>482913</b>，10 分钟内有效。";
    else if (tag.startsWith("new"))
        body = "<table border=\"1\"><tr><td>" + tag + "</td><td>" + picture + "</td></tr></table>";
    else
        body = QStringList { "B" + tag, "<table><tr><td>cell " + tag + "</td></tr></table>",
            "<ul><li>item " + tag + "</li></ul>",
            "<p style=\"margin-left:40px\">" + picture + tag + "</p>" }[tag.toInt() % 4];
    json mail = sample_mail(tag.toStdString());
    mail["body"] = body.toStdString();
    return mail;
}

json varied_mails(const QStringList &tags)
{
    json mails = json::array();
    for (const QString &tag : tags)
        mails.push_back(varied_mail(tag));
    return mails;
}

// The text of the block at the top of the display's viewport, once all of it is laid out.
QString top_line()
{
    tber->document()->documentLayout()->documentSize();
    return tber->cursorForPosition(QPoint(0, 0)).block().text();
}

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
    void a_body_does_not_restyle_the_lines_after_it_data();
    void a_body_does_not_restyle_the_lines_after_it();
    void bad_time_ends_the_run_after_the_mails_before_it();
    void failing_first_apply();
    void refused_apply_enables_the_button();
    void a_click_after_a_failure_claims_again_with_the_old_cookies();
    void a_click_during_a_run_does_nothing();
    void mail_markup_reads_and_follows_nothing_data();
    void mail_markup_reads_and_follows_nothing();
    void data_pictures_within_the_caps_data();
    void data_pictures_within_the_caps();
    void a_picture_follows_the_display_width();
    void the_pictures_of_one_display_share_a_cap();
    void a_new_picture_gets_the_room_of_the_mails_gone();
    void enter_in_the_name_field_data();
    void enter_in_the_name_field();
    void unchanged_refresh_keeps_scroll_and_selection();
    void a_fetch_moves_nothing_the_user_reads_data();
    void a_fetch_moves_nothing_the_user_reads();
    void a_new_mail_alerts_a_window_that_is_not_active_data();
    void a_new_mail_alerts_a_window_that_is_not_active();
    void the_address_is_copied_whole();
    void ctrl_home_and_end_reach_both_ends();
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

void test_mailbox::a_body_does_not_restyle_the_lines_after_it_data()
{
    QTest::addColumn<QString>("body");
    QTest::newRow("a paragraph with margins") << "<p style=\"margin-left:80px\">text</p>";
    QTest::newRow("open paragraph, bold and font")
        << "<p style=\"margin-left:80px\"><b><font color=\"green\" size=\"6\">open";
    QTest::newRow("a heading") << "<h1>big</h1>";
    QTest::newRow("a table left open") << "<table><tr><td>cell";
    QTest::newRow("a list") << "<ul><li>one</li></ul>";
}

// The lines after a body (its sender, recipient and time) look exactly as those before it.
void test_mailbox::a_body_does_not_restyle_the_lines_after_it()
{
    QFETCH(QString, body);
    const json mail = { { "subject", "s" }, { "from", "a@b" }, { "to", "c@d" },
        { "body", body.toStdString() }, { "time", 0 } };
    window_fixture f({ reply_of(granted) }, { reply_of(fetched(json::array({ mail }))) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    tber->render();
    const auto block_of = [](const QString &text) { return tber->document()->find(text).block(); };
    const QTextBlock before = block_of(QStringLiteral("标题:")),
                     after = block_of(QStringLiteral("时间:"));
    QVERIFY(before.isValid() && after.isValid());
    QCOMPARE(after.blockFormat(), before.blockFormat());
    QCOMPARE(after.charFormat(), before.charFormat());
    QCOMPARE(QTextCursor(after).currentFrame(), tber->document()->rootFrame());
    QCOMPARE(QTextCursor(after).currentList(), nullptr);
    for (QTextBlock::iterator part = after.begin(); !part.atEnd(); ++part)
        QCOMPARE(part.fragment().charFormat(), before.begin().fragment().charFormat());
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
    const listening_port listener;
    QVERIFY(listener.port != 0);
    trap["body"] = "<img src=\"file:///dev/zero\"><img src=\"" + url + "\"><img src=\""
        + picture.toStdString() + "\"><a href=\"https://example.invalid/\">LINK</a>"
        + "<link rel=\"stylesheet\" href=\"file:///dev/zero\">" + "<img src=\""
        + listener.url("/p.png") + "\"><link rel=\"stylesheet\" href=\"" + listener.url("/s.css")
        + "\"><table background=\"" + listener.url("/t.png") + "\"><tr><td>x</td></tr></table>";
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
    tber->viewport()->grab(); // painted too
    QTest::qWait(50);
    QVERIFY2(!listener.connected(), "the display connected to an address that a mail named");
}

void test_mailbox::data_pictures_within_the_caps_data()
{
    QTest::addColumn<QString>("img"); // the attributes of the body's picture
    QTest::addColumn<QString>("src");
    QTest::addColumn<QSize>("decoded"); // invalid when a blank stands in for the picture
    QTest::addColumn<QSize>("asked"); // its size before it is fitted to the display
    const QByteArray png = encoded(solid(40, 30), "PNG");
    const QSize small(40, 30);
    const auto row = [](const char *name, const QString &src, QSize decoded,
                         const QString &img = QString(), QSize asked = QSize()) {
        QTest::newRow(name) << img << src << decoded << (asked.isValid() ? asked : decoded);
    };
    row("PNG", data_url("image/png", png), small);
    row("PNG, percent-encoded", "data:image/png," + png.toPercentEncoding(), small);
    row("JPEG", data_url("image/jpeg", encoded(solid(40, 30), "JPEG")), small);
    row("GIF", data_url("image/gif", gif_of(40, 30, green)), small);
    if (QImageWriter::supportedMimeTypes().contains("image/webp"))
        row("WebP", data_url("image/webp", encoded(solid(40, 30), "WEBP")), small);
    QString folded = "data:IMAGE/PNG;name=a.png;base64,";
    for (const QByteArray &piece : png.toBase64().split('A'))
        folded += QString::fromLatin1(piece) + "\n A";
    folded.chop(3);
    row("type in capitals, a parameter, base64 in lines", folded, small);
    row("as wide as the cap, scaled down to the display",
        data_url("image/png", encoded(solid(4096, 40), "PNG")), QSize(4096, 40));
    row("wider than the display, its shape kept",
        data_url("image/png", encoded(solid(1600, 400), "PNG")), QSize(1600, 400));
    row("the markup's width, scaled down to the display",
        data_url("image/png", encoded(solid(40, 10), "PNG")), QSize(40, 10), "width=\"2000\"",
        QSize(2000, 500));
    row("the markup's width and height", data_url("image/png", png), small,
        "width=\"20\" height=\"60\"", QSize(20, 60));
    row("wider than the cap", data_url("image/png", encoded(solid(4097, 10), "PNG")), QSize());
    row("higher than the cap", data_url("image/png", encoded(solid(10, 4097), "PNG")), QSize());
    const QByteArray large = encoded(noise(500, 500), "PNG");
    QVERIFY(large.size() > 512 * 1024);
    row("larger than 512 KiB", data_url("image/png", large), QSize());
    row("HTML", "data:text/html,<img src=\"file:///dev/zero\">", QSize());
    row("SVG",
        data_url("image/svg+xml",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
            "<rect width=\"40\" height=\"30\" fill=\"#00a050\"/></svg>"),
        QSize());
    row("PNG bytes declared as JPEG", data_url("image/jpeg", png), QSize());
    row("broken base64", "data:image/png;base64,iVBORw0K*GgoAAAA", QSize());
    row("empty", "data:image/png;base64,", QSize());
    row("Qt's own compiled-in picture", ":/qt-project.org/styles/commonstyle/images/file-16.png",
        QSize());
}

void test_mailbox::data_pictures_within_the_caps()
{
    QFETCH(QString, img);
    QFETCH(QString, src);
    QFETCH(QSize, decoded);
    QFETCH(QSize, asked);
    const QString body = "<img " + img + " src=\"" + src.toHtmlEscaped() + "\">";
    window_fixture f(
        { reply_of(granted) }, { reply_of(fetched(json::array({ mail_with_body(body) }))) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    const QRect shown = shown_in(green);
    if (!decoded.isValid()) {
        QCOMPARE(held(src), QSize(1, 1));
        QVERIFY2(shown.isEmpty(), "the picture is shown");
        return;
    }
    QCOMPARE(held(src), decoded);
    const qreal room = tber->viewport()->width() - 2 * tber->document()->documentMargin();
    const QSizeF drawn = asked.width() > room ? QSizeF(room, asked.height() * room / asked.width())
                                              : QSizeF(asked);
    QVERIFY2(qAbs(shown.width() - drawn.width()) <= 1 && qAbs(shown.height() - drawn.height()) <= 1,
        qPrintable(QStringLiteral("shown %1x%2, not %3x%4")
                       .arg(shown.width())
                       .arg(shown.height())
                       .arg(drawn.width())
                       .arg(drawn.height())));
}

void test_mailbox::a_picture_follows_the_display_width()
{
    const QString src = data_url("image/png", encoded(solid(700, 175), "PNG"));
    const QString body = "<img src=\"" + src + "\">";
    window_fixture f(
        { reply_of(granted) }, { reply_of(fetched(json::array({ mail_with_body(body) }))) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    QCOMPARE(shown_in(green).size(), QSize(700, 175)); // narrower than the display: not scaled up
    w->resize(w->minimumSizeHint().width(), 500);
    const auto fitted = [] { // the display's width, and a quarter of it high
        const qreal room = tber->viewport()->width() - 2 * tber->document()->documentMargin();
        const QSize shown = shown_in(green).size();
        return room < 700 && qAbs(shown.width() - room) <= 1
            && qAbs(shown.height() - room / 4) <= 1;
    };
    QTRY_VERIFY(fitted());
    w->resize(1000, 500);
    QTRY_COMPARE(shown_in(green).size(), QSize(700, 175));
}

void test_mailbox::the_pictures_of_one_display_share_a_cap()
{
    // Each is within the caps and compresses to some 50 KB; the two together are 128 MiB of pixels.
    const QString first = data_url("image/png", encoded(solid(4096, 4096, green), "PNG"));
    const QString second = data_url("image/png", encoded(solid(4096, 4096, blue), "PNG"));
    const json mail = mail_with_body("<img src=\"" + first + "\"><img src=\"" + second + "\">");
    window_fixture f({ reply_of(granted) },
        { reply_of(fetched(json::array({ mail }))), reply_of(no_mail),
            reply_of(fetched(json::array({ mail }))) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    QCOMPARE(held(first), QSize(4096, 4096));
    QCOMPARE(held(second), QSize(1, 1));
    QVERIFY(f.handled_fetches(3)); // the same mail in a display of its own
    QCOMPARE(held(first), QSize(4096, 4096));
    QCOMPARE(held(second), QSize(1, 1));
}

// Pictures of mails gone stay with the document that showed them; a new mail's picture that
// needs their room gets it.
void test_mailbox::a_new_picture_gets_the_room_of_the_mails_gone()
{
    const QString first = data_url("image/png", encoded(solid(4096, 4096, green), "PNG"));
    const QString second = data_url("image/png", encoded(solid(4096, 4096, blue), "PNG"));
    const json old_mail = mail_with_body("<img src=\"" + first + "\">");
    json new_mail = mail_with_body("<img src=\"" + second + "\">");
    new_mail["subject"] = "new";
    const json kept = sample_mail("K");
    window_fixture f({ reply_of(granted) },
        { reply_of(fetched({ old_mail, kept })), reply_of(fetched({ kept, new_mail })) }, 300ms);
    f.click();
    // Seconds apart: a slow build may still be decoding the first picture when a quicker second
    // fetch would already have replaced it.
    QVERIFY(f.handled_fetches(1));
    QTRY_COMPARE_WITH_TIMEOUT(held(first), QSize(4096, 4096), 20000);
    QVERIFY(f.handled_fetches(2));
    QTRY_COMPARE_WITH_TIMEOUT(paragraphs().value(1), QStringLiteral("标题:new"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(held(second), QSize(4096, 4096), 20000);
}

void test_mailbox::enter_in_the_name_field_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("state"); // 0 idle, 1 a run under way, 2 idle with the button disabled
    for (const auto &[name, key] :
        { std::pair("Return", Qt::Key_Return), { "Enter", Qt::Key_Enter } }) {
        QTest::addRow("%s, idle: starts a run", name) << int(key) << 0;
        QTest::addRow("%s, a run under way: nothing", name) << int(key) << 1;
        QTest::addRow("%s, the button disabled: nothing", name) << int(key) << 2;
    }
}

void test_mailbox::enter_in_the_name_field()
{
    QFETCH(int, key);
    QFETCH(int, state);
    window_fixture f({ reply_of(granted) });
    if (state == 1) {
        f.click();
        QVERIFY(f.handled_fetches(1));
        QVERIFY(!but->isEnabled());
    }
    if (state == 2)
        but->setEnabled(false); // as in a run, with no run that would refuse a start itself
    const std::size_t before = f.peer.requests().size();
    line->setText("carol");
    QTest::keyClick(line, Qt::Key(key));
    if (state == 0) {
        QVERIFY(f.handled_fetches(1));
        QCOMPARE(f.peer.requests()[0].body, std::string("email_name=carol&site=%40lapse.test"));
        return;
    }
    QTest::qWait(100);
    for (const recorded_request &r : f.peer.requests())
        QVERIFY(r.body.find("carol") == std::string::npos);
    if (state == 2)
        QCOMPARE(f.peer.requests().size(), before);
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

void test_mailbox::a_fetch_moves_nothing_the_user_reads_data()
{
    QTest::addColumn<QStringList>("before"); // the first fetch's mails, oldest first
    QTest::addColumn<QStringList>("after"); // the second fetch's
    QTest::addColumn<bool>("scrolled"); // to the verification code, else not at all
    QTest::addColumn<bool>("in_place"); // the display's document stays
    QStringList thirty;
    for (int i = 0; i < 30; ++i)
        thirty << (i == 15 ? QStringLiteral("code") : QString::number(i));
    const QStringList thirty_less = thirty.mid(1); // the oldest gone
    const QStringList six_new { "new0", "new1", "new2", "new3", "new4", "new5" };
    QTest::newRow("a new mail") << thirty << thirty + QStringList { "new" } << true << true;
    QTest::newRow("a new mail, the oldest gone")
        << thirty << thirty_less + QStringList { "new" } << true << true;
    QTest::newRow("the oldest gone") << thirty << thirty_less << true << true;
    QTest::newRow("six new mails, the oldest gone")
        << thirty << thirty_less + six_new << true << false;
    QStringList code_newest = thirty;
    code_newest.move(15, 29);
    QTest::newRow("a new mail, not scrolled")
        << code_newest << code_newest + QStringList { "new" } << false << true;
}

// A user reads in the display, with a verification code selected, when a fetch changes its mails:
// what is read stays in place, and the display holds what a display of that fetch alone holds.
void test_mailbox::a_fetch_moves_nothing_the_user_reads()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(bool, scrolled);
    QFETCH(bool, in_place);
    window_fixture f({ reply_of(granted) },
        { reply_of(fetched(varied_mails(before))), reply_of(fetched(varied_mails(after))) }, 20ms);
    mail_browser whole; // shows the second fetch afresh
    whole.resize(tber->size());
    QPushButton other_but;
    QLineEdit other_time;
    connect_display(::thread, &other_but, &other_time, &whole, [](QWidget *) {});
    f.click();
    QVERIFY(f.handled_fetches(1));
    whole.wipe();
    whole.add_line(QStringLiteral("another display"));
    whole.render();

    const QTextCursor code = tber->document()->find(QStringLiteral("482913"));
    tber->setTextCursor(code);
    QScrollBar *bar = tber->verticalScrollBar();
    bar->setValue(scrolled ? bar->value() + tber->cursorRect().top() - 40 : 0);
    QVERIFY(!scrolled || (bar->value() > 0 && bar->value() < bar->maximum()));
    const QString top = top_line();
    const QRect code_at = tber->cursorRect();
    const QTextDocument *document = tber->document();
    QVERIFY(f.handled_fetches(2));
    whole.render();

    QCOMPARE(tber->textCursor().selectedText(), QStringLiteral("482913"));
    QCOMPARE(top_line(), top);
    if (scrolled) {
        QCOMPARE(tber->cursorRect(), code_at);
    } else {
        QCOMPARE(bar->value(), 0);
        const QTextCursor newest = tber->document()->find(QStringLiteral("标题:Snew"));
        QVERIFY(tber->viewport()->rect().contains(tber->cursorRect(newest)));
    }
    QCOMPARE(tber->document() == document, in_place);
    QCOMPARE(tber->toPlainText(), whole.toPlainText());
    QCOMPARE(tber->toHtml(), whole.toHtml());
    QCOMPARE(tber->document()->size(), whole.document()->size());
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

// The menu that a right-click on the display opens, or none.
QMenu *context_menu_at(const QPoint &at)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tber->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tber->viewport(), &event);
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *menu = qobject_cast<QMenu *>(top); menu && menu->isVisible())
            return menu;
    return nullptr;
}

QAction *action_named(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// What the address is for is pasting it into a form: one double-click selects all of it, and one
// menu entry copies exactly it, whatever is selected; neither changes a line of the display.
void test_mailbox::the_address_is_copied_whole()
{
    window_fixture f({ reply_of(granted, 300ms) }, { reply_of(no_mail) });
    const QString copy = QStringLiteral("复制邮箱地址");
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QMenu *menu = context_menu_at({ 10, 10 });
    QVERIFY(menu);
    QVERIFY(action_named(menu, copy));
    QVERIFY(!action_named(menu, copy)->isEnabled()); // nothing granted yet
    QVERIFY(menu->actions().size() > 1); // Qt's own items stay
    menu->close();

    f.click();
    QVERIFY(f.handled_fetches(1));
    const QStringList before = paragraphs();
    const QTextBlock first = tber->document()->firstBlock();
    QTextCursor on(first);
    on.setPosition(first.position() + first.text().indexOf(QStringLiteral("lapse")) + 2);
    QTest::mouseDClick(tber->viewport(), Qt::LeftButton, {}, tber->cursorRect(on).center());
    QCOMPARE(tber->textCursor().selectedText(), QStringLiteral("alice@lapse.test"));
    // On the label, Qt's own word selection.
    on.setPosition(first.position() + 1);
    QTest::mouseDClick(tber->viewport(), Qt::LeftButton, {}, tber->cursorRect(on).center());
    QVERIFY(!tber->textCursor().selectedText().contains(QStringLiteral("alice")));

    menu = context_menu_at({ 10, 10 });
    QVERIFY(menu);
    QVERIFY(action_named(menu, copy)->isEnabled());
    action_named(menu, copy)->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("alice@lapse.test"));
    menu->close();
    QCOMPARE(paragraphs(), before);
}

void test_mailbox::ctrl_home_and_end_reach_both_ends()
{
    window_fixture f({ reply_of(granted) },
        { reply_of(fetched(
            varied_mails({ "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12" }))) });
    f.click();
    QVERIFY(f.handled_fetches(1));
    QScrollBar *bar = tber->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    tber->setFocus();
    QTest::keyClick(tber, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(bar->value(), bar->maximum());
    QTest::keyClick(tber, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(bar->value(), bar->minimum());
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
