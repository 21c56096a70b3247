// The display: 1000 mails against one setHtml, a fetch of newsletters with large pictures, an
// unchanged refresh, a new mail above many newsletters, and closing with a stalled fetch.
#include "bench_table.h"
#include "display.h"
#include "get_email.h"
#include "mail_browser.h"
#include "request_form.h"
#include "support/https_peer.h"
#include "window.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>

namespace {
// Text of at least `size` characters, with some markup.
QString lorem(int size)
{
    QString html;
    while (html.size() < size)
        html += QStringLiteral("Lorem ipsum <i>dolor</i> sit amet, consectetur adipiscing elit. ");
    return html;
}

QString body_of(int i)
{
    return QStringLiteral("<div><b>Mail %1</b><p>").arg(i) + lorem(2000)
        + QStringLiteral("</p></div>");
}

// A newsletter of `text` characters of text and a picture of noise, which PNG cannot make smaller.
QString newsletter_of(int i, QSize picture, int text = 0)
{
    QImage noise(picture, QImage::Format_RGB32);
    QRandomGenerator random(static_cast<quint32>(i));
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, random.generate() | 0xff000000u);
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    noise.save(&out, "PNG");
    return QStringLiteral("<p><b>Newsletter %1</b></p>").arg(i)
        + (text > 0 ? QStringLiteral("<p>") + lorem(text) + QStringLiteral("</p>") : QString())
        + QStringLiteral("<p><img src=\"data:image/png;base64,%1\"></p>")
              .arg(QString::fromLatin1(png.toBase64()));
}

// Lays the document out and paints it once, as the screen would.
void settle(QTextEdit *view)
{
    view->document()->documentLayout()->documentSize();
    QCoreApplication::processEvents();
    view->viewport()->grab();
}
} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    get_email worker({ "127.0.0.1:9", "@lapse.test", "", {} }, {});
    QPushButton but;
    QLineEdit line_time;
    mail_browser tber;
    tber.resize(780, 400);
    tber.show();
    connect_display(&worker, &but, &line_time, &tber);

    QVector<MailItem> mails;
    for (int i = 0; i < 1000; ++i)
        mails.push_back(
            { QStringLiteral("Subject %1").arg(i), body_of(i), QStringLiteral("a@example.com"),
                QStringLiteral("b@lapse.test"), QStringLiteral("2026-12-18") });
    const auto fetch_of = [&](const QVector<MailItem> &list) {
        emit worker.mails_begun(QStringLiteral("b@lapse.test"));
        for (const MailItem &m : list)
            emit worker.mail_ready(m);
        emit worker.countdown_changed(10);
        settle(&tber);
    };
    const auto fetch = [&] { fetch_of(mails); };
    const auto wipe = [&] {
        emit worker.no_mail_yet(QStringLiteral("b@lapse.test"));
        emit worker.countdown_changed(10);
        settle(&tber);
    };
    // The median time of `work`, each run after an untimed `before`.
    constexpr int runs = 5;
    const auto median_after = [](auto before, auto work) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            before();
            const double start = now_ms();
            work();
            times.push_back(now_ms() - start);
        }
        std::sort(times.begin(), times.end());
        return times[runs / 2];
    };

    const double ours = median_after(wipe, fetch);
    const double unchanged = median_ms(21, fetch);

    // As many as one 4 MiB fetch reply holds: six pictures of 512 KiB, base64 in JSON.
    QVector<MailItem> newsletters;
    for (int i = 0; i < 6; ++i)
        newsletters.push_back({ QStringLiteral("News %1").arg(i), newsletter_of(i, { 400, 420 }),
            QStringLiteral("news@example.com"), QStringLiteral("b@lapse.test"),
            QStringLiteral("2026-12-18") });
    const double pictures = median_after(wipe, [&] { fetch_of(newsletters); });

    // One more mail above 30 newsletters of 160 KB (a picture of 100 KB in base64, and text),
    // read in the middle of the display, against showing the same mails afresh.
    QVector<MailItem> letters;
    for (int i = 0; i < 31; ++i)
        letters.push_back({ QStringLiteral("Letter %1").arg(i),
            newsletter_of(i, { 160, 160 }, 56 * 1024), QStringLiteral("news@example.com"),
            QStringLiteral("b@lapse.test"), QStringLiteral("2026-12-18") });
    const auto thirty_read = [&] {
        wipe();
        fetch_of(letters.mid(1));
        tber.verticalScrollBar()->setValue(tber.verticalScrollBar()->maximum() / 2);
    };
    const double arrival = median_after(thirty_read, [&] { fetch_of(letters); });
    const double rebuild = median_after(wipe, [&] { fetch_of(letters); });

    QString html;
    const auto red
        = [](const QString &text) { return "<p><font color=\"#FF0000\">" + text + "</font></p>"; };
    html += red(QStringLiteral("你的邮箱号码:b@lapse.test"));
    for (const MailItem &m : mails)
        html += red("标题:" + m.subject) + red("内容:" + m.body) + red("发件人:" + m.sender)
            + red("收件人:" + m.recipient) + red("时间:" + m.date);
    QTextBrowser plain;
    plain.resize(780, 400);
    plain.show();
    const double floor = median_after(
        [&] {
            plain.clear();
            settle(&plain);
        },
        [&] {
            plain.setHtml(html);
            settle(&plain);
        });
    row("show a fetch of 1000 mails with 2 KB HTML bodies (GUI thread)",
        "within 1.5x of one setHtml", fixed(ours, 1) + " ms",
        fixed(ours / floor) + "x of setHtml's " + fixed(floor, 1) + " ms");
    row("show a fetch of 6 newsletters, each a 512 KiB picture (GUI thread)", "-",
        fixed(pictures, 1) + " ms", fixed(pictures / newsletters.size(), 1) + " ms a newsletter");
    row("a refresh that changes nothing, 1000 mails (GUI thread)", "under 5 ms",
        fixed(unchanged, 2) + " ms", fixed(unchanged / 5.0) + "x the goal");
    row("a new mail above 30 newsletters of 160 KB with pictures, read in the middle (GUI thread)",
        "under 50 ms", fixed(arrival, 1) + " ms",
        fixed(arrival / rebuild, 3) + "x of a full rebuild's " + fixed(rebuild, 1) + " ms");

    // Closing the window while a fetch is stalled at the service; nothing else may hold the loop
    // open.
    tber.hide();
    plain.hide();
    https_peer peer;
    peer.script("/api/email_apply", { reply_with(R"({"msg":"申请成功","data":"a@lapse.test"})") });
    scripted_reply stalled = reply_with(R"({"msg":"服务器还未收到邮件"})");
    stalled.delay = std::chrono::seconds(60);
    peer.script("/api/email_get", { stalled });
    const service_settings settings { peer.host(), "@lapse.test", read_text(cert_path("ca.pem")),
        {} };
    std::vector<double> closes;
    for (int i = 0; i < 5; ++i) {
        const std::size_t before = peer.requests().size();
        build_window(settings, make_headers(peer.host()), std::chrono::milliseconds(1));
        QTimer::singleShot(0, [] { QTest::mouseClick(::but, Qt::LeftButton); });
        double closed_at = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (peer.requests().size() >= before + 2 && closed_at == 0) {
                closed_at = now_ms();
                w->close();
            }
        });
        poll.start(5);
        run_window();
        closes.push_back(now_ms() - closed_at);
        delete ::thread;
        delete w;
    }
    std::sort(closes.begin(), closes.end());
    row("close to end of the event loop and the worker, fetch stalled (median of 5)",
        "under 100 ms", fixed(closes[2], 2) + " ms", fixed(closes[2] / 100.0, 3) + "x the goal");
}
