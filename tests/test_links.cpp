// Links in the mail display: a click hands a web or mail link to the desktop through Qt, which
// runs xdg-open on X11; hovering shows the target. Runs under xcb, with a recording xdg-open.
#include "mail_browser.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QtTest>

#include <memory>

namespace {
const QString sentinel = QStringLiteral("https://sentinel.test/");
} // namespace

class test_links : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void a_click_opens_web_and_mail_links_only_data();
    void a_click_opens_web_and_mail_links_only();
    void an_attachment_link_of_the_service_goes_to_no_handler_data();
    void an_attachment_link_of_the_service_goes_to_no_handler();
    void a_link_no_program_takes_is_told();
    void hovering_shows_the_target_and_opens_nothing_data();
    void hovering_shows_the_target_and_opens_nothing();

private:
    // Shows one mail body with a link to `sentinel` after it.
    void show_body(const QString &html);
    // The middle of a text of the display, in the viewport.
    QPoint at(const QString &text) const;
    // Clicks the sentinel link and waits until xdg-open was handed it, so that anything handed
    // over before it has arrived too; returns every argument xdg-open received.
    QStringList handed_over_after_the_sentinel();

    QTemporaryDir dir;
    QString record; // the arguments that the stand-in for xdg-open received, one a line
    std::unique_ptr<mail_browser> tber;
};

void test_links::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); // offscreen opens nothing
    QVERIFY(dir.isValid());
    record = dir.filePath(QStringLiteral("opened"));
    const QString opener = dir.filePath(QStringLiteral("xdg-open"));
    QFile script(opener);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.toUtf8() + "'\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Qt looks for xdg-open on PATH when it first opens a link, and for a runtime directory.
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + qgetenv("PATH"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    QCOMPARE(QStandardPaths::findExecutable(QStringLiteral("xdg-open")), opener);
}

void test_links::init()
{
    QFile::remove(record);
    tber = std::make_unique<mail_browser>();
    tber->resize(700, 300);
    tber->show();
    tber->activateWindow(); // Qt shows tool tips for the active window
    QVERIFY(QTest::qWaitForWindowActive(tber.get()));
}

void test_links::cleanup()
{
    QToolTip::hideText();
    tber.reset();
}

void test_links::show_body(const QString &html)
{
    tber->add_line(QStringLiteral("<font color=\"#FF0000\">内容:") + html
        + QStringLiteral(" <a href=\"") + sentinel + QStringLiteral("\">SENTINEL</a></font>"));
    tber->render();
}

QPoint test_links::at(const QString &text) const
{
    QTextCursor found = tber->document()->find(text);
    Q_ASSERT(!found.isNull());
    found.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    return tber->cursorRect(found).center();
}

QStringList test_links::handed_over_after_the_sentinel()
{
    QTest::mouseClick(tber->viewport(), Qt::LeftButton, {}, at(QStringLiteral("SENTINEL")));
    QStringList lines;
    for (int tries = 0; tries < 500 && !lines.contains(sentinel); ++tries) {
        QTest::qWait(10);
        QFile file(record);
        if (file.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QTest::qWait(100); // a launch that came before the sentinel's but took longer
    QFile file(record);
    if (file.open(QIODevice::ReadOnly))
        lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

void test_links::a_click_opens_web_and_mail_links_only_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("opened"); // what xdg-open is handed; empty for nothing
    QTest::newRow("https") << "https://example.com/welcome?lang=zh&id=7"
                           << "https://example.com/welcome?lang=zh&id=7";
    QTest::newRow("http") << "http://example.com/"
                          << "http://example.com/";
    QTest::newRow("mailto") << "mailto:bob@example.com?subject=hi"
                            << "mailto:bob@example.com?subject=hi";
    QTest::newRow("scheme and host in capitals") << "HTTPS://EXAMPLE.COM/Inbox"
                                                 << "https://example.com/Inbox";
    QTest::newRow("spaces and Chinese, one argument")
        << "https://example.com/a b/邮件"
        << "https://example.com/a%20b/%E9%82%AE%E4%BB%B6";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("data") << "data:text/html,<b>hi</b>"
                          << "";
    QTest::newRow("relative") << "welcome.html"
                              << "";
    QTest::newRow("scheme-relative") << "//example.com/welcome"
                                     << "";
    QTest::newRow("fragment") << "#top"
                              << "";
    QTest::newRow("unknown scheme") << "smb://server/share"
                                    << "";
    QTest::newRow("http without a host") << "http:welcome"
                                         << "";
    QTest::newRow("mailto without an address") << "mailto:"
                                               << "";
}

void test_links::a_click_opens_web_and_mail_links_only()
{
    QFETCH(QString, href);
    QFETCH(QString, opened);
    show_body(QStringLiteral("<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\">LINK</a>"));
    QTest::mouseClick(tber->viewport(), Qt::LeftButton, {}, at(QStringLiteral("LINK")));
    QStringList expected { sentinel };
    if (!opened.isEmpty())
        expected << opened;
    expected.sort();
    QCOMPARE(handed_over_after_the_sentinel(), expected);
    QVERIFY(tber->source().isEmpty()); // the display itself never follows a link
}

void test_links::an_attachment_link_of_the_service_goes_to_no_handler_data()
{
    QTest::addColumn<QString>("href");
    const QString path = QStringLiteral("/attachment/") + QString(64, 'a') + "/a%20b.pdf";
    QTest::newRow("relative, as the service serves it") << path;
    QTest::newRow("absolute") << "https://mail.example.org:8443" + path;
}

// The display hands it to the downloader, and nothing to xdg-open.
void test_links::an_attachment_link_of_the_service_goes_to_no_handler()
{
    QFETCH(QString, href);
    tber->set_service_host(QStringLiteral("mail.example.org:8443"));
    QSignalSpy clicked(tber.get(), &mail_browser::attachment_clicked);
    show_body(QStringLiteral("<div>附件：<a href=\"") + href.toHtmlEscaped()
        + QStringLiteral("\">LINK</a>（application/pdf，1 KB）</div>"));
    QTest::mouseClick(tber->viewport(), Qt::LeftButton, {}, at(QStringLiteral("LINK")));
    QCOMPARE(handed_over_after_the_sentinel(), QStringList { sentinel });
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked[0][0].toUrl().toString(QUrl::FullyEncoded),
        "https://mail.example.org:8443/attachment/" + QString(64, 'a') + "/a%20b.pdf");
}

// A desktop without a browser: the click is answered by a notice naming the link, not by nothing.
void test_links::a_link_no_program_takes_is_told()
{
    QList<QUrl> handed;
    tber->set_opener([&](const QUrl &url) {
        handed << url;
        return false;
    });
    show_body(QStringLiteral("<a href=\"https://example.com/help\">LINK</a>"));
    QTest::mouseClick(tber->viewport(), Qt::LeftButton, {}, at(QStringLiteral("LINK")));
    QCOMPARE(handed, QList<QUrl> { QUrl(QStringLiteral("https://example.com/help")) });
    QMessageBox *notice = tber->findChild<QMessageBox *>();
    QVERIFY(notice && notice->isVisible());
    QCOMPARE(notice->text(), QStringLiteral("桌面上没有能打开这个链接的程序。"));
    QCOMPARE(notice->informativeText(), QStringLiteral("https://example.com/help"));
    QVERIFY(!notice->isModal());
}

void test_links::hovering_shows_the_target_and_opens_nothing_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("hovered");
    QTest::addColumn<QString>("tip");
    const QString long_target = QStringLiteral("https://example.com/") + QString(300, 'a');
    QTest::newRow("web link") << "<a href=\"https://example.com/\">LINK</a>"
                              << "LINK"
                              << "https://example.com/";
    QTest::newRow("text and title that name another target")
        << "<a href=\"https://evil.test/login\" title=\"https://bank.test/\">https://bank.test/</a>"
        << "bank"
        << "https://evil.test/login";
    QTest::newRow("a link that does not open") << "<a href=\"javascript:alert(1)\">LINK</a>"
                                               << "LINK"
                                               << "javascript:alert(1)";
    QTest::newRow("markup in the target stays text")
        << "<a href=\"https://example.com/&lt;b&gt;x&lt;/b&gt;\">LINK</a>"
        << "LINK"
        << "https://example.com/<b>x</b>";
    QTest::newRow("a long target cut short") << "<a href=\"" + long_target + "\">LINK</a>"
                                             << "LINK" << long_target.left(199) + QChar(0x2026);
    QTest::newRow("beside a link, the mail's own title")
        << "<span title=\"a note\">NOTE</span> <a href=\"https://example.com/\">LINK</a>"
        << "NOTE"
        << "a note";
}

void test_links::hovering_shows_the_target_and_opens_nothing()
{
    QFETCH(QString, html);
    QFETCH(QString, hovered);
    QFETCH(QString, tip);
    show_body(html);
    QToolTip::hideText(); // the last row's, which would otherwise stand for this one's
    QTRY_VERIFY(!QToolTip::isVisible());
    // Over an empty corner first: Qt passes on no move to where the pointer already was. On a
    // busy machine the X server may deliver a move after the tip's wait has begun anew, so the
    // pointer comes again a few times before the tip is missed.
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        QTest::mouseMove(tber->viewport(), tber->viewport()->rect().bottomRight() - QPoint(5, 5));
        QTest::mouseMove(tber->viewport(), at(hovered));
        shown = QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000);
    }
    QVERIFY(shown);
    QCOMPARE(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), tip);
    QCOMPARE(handed_over_after_the_sentinel(), QStringList { sentinel });
}

QTEST_MAIN(test_links)
#include "test_links.moc"
