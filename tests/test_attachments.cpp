// Attachment links: a click on one of the service's saves the file where the user chose, through
// the program's HTTPS client, off the GUI thread; every other link goes where it went before.
// The real window and worker, the HTTPS test peer, the save dialog answered by the test.
#include "attachment.h"
#include "attachment_saver.h"
#include "protocol/size_text.h"
#include "request_form.h"
#include "service_client.h"
#include "support/capture_stdout.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>

using namespace std::chrono_literals;

namespace {
const char granted[] = R"({"msg":"申请成功","data":"alice@lapse.test"})";

const QString token = QString::fromLatin1(
    QCryptographicHash::hash("attachment", QCryptographicHash::Sha256).toHex());
const QString shown_name = QStringLiteral("report 中.pdf");
const QString encoded_name = QStringLiteral("report%20%E4%B8%AD.pdf");
// The path as the peer records it, which cpp-httplib percent-decodes.
const std::string peer_path = "/attachment/" + token.toStdString() + "/report 中.pdf";

// A PDF-like blob of 200 KB that holds every byte value, in every position modulo 256.
QByteArray pdf_blob()
{
    QByteArray blob("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
    for (int i = 0; blob.size() < 200 * 1024; ++i)
        blob.append(char(i % 256))
            .append(char(255 - i % 256))
            .append(char((i * 7 + i / 256) % 256));
    QRandomGenerator random(11);
    for (int i = 0; i < 4096; ++i)
        blob.append(char(random.bounded(256)));
    return blob.append("\n%%EOF\n");
}

// The service's attachment line, as its served bodies hold it.
QString attachment_line(const QString &href, const QString &shown = shown_name)
{
    return QStringLiteral("<div>附件：<a href=\"") + href.toHtmlEscaped() + QStringLiteral("\">")
        + shown.toHtmlEscaped() + QStringLiteral("</a>（application/pdf，200 KB）</div>");
}

std::string fetched_with_body(const QString &body)
{
    const nlohmann::json mail = { { "subject", "带附件" }, { "body", body.toStdString() },
        { "from", "bob@example.com" }, { "to", "alice@lapse.test" }, { "time", 1700000000 } };
    return nlohmann::json(
        { { "msg", "获取邮件成功" }, { "data", nlohmann::json::array({ mail }) } })
        .dump();
}

scripted_reply file_reply(const QByteArray &bytes)
{
    scripted_reply reply;
    reply.body = bytes.toStdString();
    reply.content_type = "application/pdf";
    reply.headers = { { "Content-Disposition",
                          "attachment; filename=\"report ?.pdf\"; filename*=UTF-8''"
                              + encoded_name.toStdString() },
        { "X-Content-Type-Options", "nosniff" }, { "Cache-Control", "no-store" } };
    return reply;
}

scripted_reply lapsed_reply()
{
    scripted_reply reply = reply_with("attachment not found", 404);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
}

QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The visible message boxes over the window.
// The message boxes shown over the window with this icon: warnings tell of failures.
QList<QMessageBox *> message_boxes(QMessageBox::Icon icon = QMessageBox::Warning)
{
    QList<QMessageBox *> shown;
    for (QMessageBox *box : w->findChildren<QMessageBox *>())
        if (box->isVisible() && box->icon() == icon)
            shown << box;
    return shown;
}

// The notice that a save shows, if there is one.
QMessageBox *saved_notice()
{
    const QList<QMessageBox *> notices = message_boxes(QMessageBox::Information);
    return notices.size() == 1 ? notices[0] : nullptr;
}

QPushButton *button_named(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text() == text)
            return qobject_cast<QPushButton *>(button);
    return nullptr;
}

QProgressDialog *progress_dialog()
{
    for (QProgressDialog *dialog : w->findChildren<QProgressDialog *>())
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

// The middle of a text of the display, in its viewport.
QPoint at(const QString &text)
{
    QTextCursor found = tber->document()->find(text);
    if (found.isNull())
        return {};
    found.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    return tber->cursorRect(found).center();
}

// A window whose fetch shows one mail with this body; the peer's attachment path answers with
// `replies`. The save dialog is answered with `target`; what it was asked is recorded.
struct attachment_fixture : window_fixture
{
    QStringList proposed; // each path that the dialog was asked to propose
    QList<QWidget *> asked_over;
    QList<QUrl> opened; // the links handed to the desktop's handler
    QString target;
    QStringList saved, cancelled;
    QStringList failed; // the reasons
    QList<QUrl> folders_opened; // by the notice after a save

    attachment_fixture(const QString &body, std::vector<scripted_reply> replies,
        std::function<void(service_settings &)> adjust = {})
        : window_fixture({ reply_with(granted) }, { reply_with(fetched_with_body(body)) }, 5ms,
            "server", std::move(adjust))
    {
        peer.script(peer_path, std::move(replies));
        saver->set_ask([this](QWidget *parent, const QString &path) {
            proposed << path;
            asked_over << parent;
            return target;
        });
        tber->set_opener([this](const QUrl &url) {
            opened << url;
            return true;
        });
        saver->set_folder_opener([this](const QUrl &folder) { folders_opened << folder; });
        QObject::connect(
            saver, &attachment_saver::saved, w, [this](const QString &p) { saved << p; });
        QObject::connect(
            saver, &attachment_saver::cancelled, w, [this](const QString &p) { cancelled << p; });
        QObject::connect(saver, &attachment_saver::failed, w,
            [this](const QString &, const QString &reason) { failed << reason; });
    }

    bool shown()
    {
        click();
        return handled_fetches(1);
    }
    void click_link(const QString &text)
    {
        QTest::mouseClick(tber->viewport(), Qt::LeftButton, {}, at(text));
    }
    std::vector<recorded_request> downloads()
    {
        std::vector<recorded_request> gets;
        for (const recorded_request &r : peer.requests())
            if (r.method == "GET")
                gets.push_back(r);
        return gets;
    }
};

// The names of the files in a folder, hidden ones and temporary ones among them.
QStringList files_in(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}
} // namespace

class test_attachments : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void safe_names_data();
    void safe_names();
    void names_from_addresses_data();
    void names_from_addresses();
    void attachment_links_data();
    void attachment_links();
    void sizes_written_one_way_data();
    void sizes_written_one_way();
    void a_click_saves_the_file_byte_for_byte_data();
    void a_click_saves_the_file_byte_for_byte();
    void a_failed_download_shows_why_and_writes_no_file_data();
    void a_failed_download_shows_why_and_writes_no_file();
    void a_link_at_the_chosen_path_is_never_written_through_data();
    void a_link_at_the_chosen_path_is_never_written_through();
    void a_large_download_shows_progress_and_the_window_goes_on();
    void the_progress_dialog_cancels();
    void no_path_chosen_no_download();
    void other_links_go_to_the_desktop_handler_data();
    void other_links_go_to_the_desktop_handler();
    void the_save_dialog_of_the_desktop();
    void downloads_trust_what_the_client_trusts();
    void downloads_fail_with_their_cause_and_line_data();
    void downloads_fail_with_their_cause_and_line();
    void closing_during_a_download_leaves_no_file();

private:
    QTemporaryDir home;
    QString downloads;
};

void test_attachments::initTestCase()
{
    // The Downloads folder of a home of the test's own.
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    downloads = home.filePath(QStringLiteral("Downloads"));
    QVERIFY(QDir().mkpath(downloads));
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), downloads);
    QCOMPARE(downloads_folder(), downloads);
}

void test_attachments::safe_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    const QString fallback = QStringLiteral("附件");
    QTest::newRow("plain") << "report.pdf"
                           << "report.pdf";
    QTest::newRow("Chinese and spaces inside") << "季度 报告.docx"
                                               << "季度 报告.docx";
    QTest::newRow("emoji, a surrogate pair") << QString::fromUtf8("照片 \xF0\x9F\x98\x80.png")
                                             << QString::fromUtf8("照片 \xF0\x9F\x98\x80.png");
    QTest::newRow("parent folders") << "../../etc/passwd"
                                    << "etcpasswd";
    QTest::newRow("both separators") << "a/b\\c.pdf"
                                     << "abc.pdf";
    QTest::newRow("absolute Windows path") << "C:\\Windows\\evil.dll"
                                           << "C:Windowsevil.dll";
    QTest::newRow("C0 controls and DEL") << QString::fromUtf8("a\x01"
                                                              "b\x1f"
                                                              "c\x7f"
                                                              "d.txt")
                                         << "abcd.txt";
    QTest::newRow("NUL") << QString::fromUtf16(u"evil\u0000.exe.txt", 13) << "evil.exe.txt";
    QTest::newRow("tab and line breaks") << "tab\tand\r\nbreak.txt"
                                         << "tabandbreak.txt";
    QTest::newRow("C1 controls") << QString::fromUtf16(u"a\u0080b\u0085c\u009f.txt") << "abc.txt";
    QTest::newRow("right-to-left override") << QString::fromUtf16(u"\u202Efdp.exe") << "fdp.exe";
    QTest::newRow("override inside the name")
        << QString::fromUtf16(u"invoice\u202Egpj.exe") << "invoicegpj.exe";
    QTest::newRow("every bidirectional control")
        << QString::fromUtf16(u"\u202Aa\u202Bb\u202Cc\u202Dd\u2066e\u2067f\u2068g\u2069.txt")
        << "abcdefg.txt";
    QTest::newRow("zero-width characters and marks")
        << QString::fromUtf16(u"\u200Bz\u200Ce\u200Dr\u200Eo\u200F.txt") << "zero.txt";
    QTest::newRow("byte order mark") << QString::fromUtf16(u"\uFEFFbom.txt") << "bom.txt";
    QTest::newRow("other format characters")
        << QString::fromUtf16(u"soft\u00ADhyphen\u2060word\u061Cjoiner.txt")
        << "softhyphenwordjoiner.txt";
    QTest::newRow("a tag character, outside the BMP")
        << QString::fromUtf16(u"tag\U000E0041.txt") << "tag.txt";
    QTest::newRow("line and paragraph separators")
        << QString::fromUtf16(u"line\u2028para\u2029.txt") << "linepara.txt";
    QTest::newRow("a lone surrogate") << QString::fromUtf16(u"lone") + QChar(0xD800) + "x.txt"
                                      << "lonex.txt";
    QTest::newRow("hidden") << ".hidden"
                            << "hidden";
    QTest::newRow("dots and spaces before it") << " . ..name.tar.gz"
                                               << "name.tar.gz";
    QTest::newRow("surrounding spaces") << "  spaced name.pdf \u3000"
                                        << "spaced name.pdf";
    QTest::newRow("a leading dot after a control")
        << QString::fromUtf16(u"\u202E.bashrc") << "bashrc";
    QTest::newRow("empty") << "" << fallback;
    QTest::newRow("dots only") << ".." << fallback;
    QTest::newRow("a separator only") << "/" << fallback;
    QTest::newRow("spaces only") << "   " << fallback;
    QTest::newRow("controls only") << QString::fromUtf16(u"\u202E\u200B\u0001") << fallback;
    QTest::newRow("long, cut before its extension")
        << QString(300, QChar(0x957F)) + ".pdf" << QString(83, QChar(0x957F)) + ".pdf";
    QTest::newRow("long, no extension") << QString(300, 'a') << QString(255, 'a');
    QTest::newRow("long, cut between code points")
        << QString::fromUtf8(QByteArray("a")
               + QByteArray(300, 0).replace(QByteArray(1, 0), QByteArray("\xF0\x9F\x98\x80")))
               .left(200)
        << QString::fromUtf8(QByteArray("a")
               + QByteArray(63, 0).replace(QByteArray(1, 0), QByteArray("\xF0\x9F\x98\x80")));
}

void test_attachments::safe_names()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    const QString made = safe_file_name(name);
    QCOMPARE(made, safe);
    QVERIFY(made.toUtf8().size() <= 255);
    QCOMPARE(safe_file_name(made), made); // safe names stay as they are
}

void test_attachments::names_from_addresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    const QString at = "https://mail.example.org/attachment/" + token + "/";
    QTest::newRow("UTF-8, percent-encoded") << at + encoded_name << shown_name;
    QTest::newRow("an encoded slash is no separator") << at + "..%2F..%2Fetc%2Fpasswd"
                                                      << "etcpasswd";
    QTest::newRow("encoded backslashes") << at + "a%5Cb%5Cc.pdf"
                                         << "abc.pdf";
    QTest::newRow("an encoded override") << at + "%E2%80%AEfdp.exe"
                                         << "fdp.exe";
    QTest::newRow("an encoded NUL") << at + "%00evil.exe"
                                    << "evil.exe";
    QTest::newRow("an encoded dot file") << at + "%2Ebashrc"
                                         << "bashrc";
    QTest::newRow("not UTF-8") << at + "%FFa.txt" << QString(QChar(0xFFFD)) + "a.txt";
    QTest::newRow("no name") << at << "附件";
    QTest::newRow("query and fragment are no part of it") << at + "a.pdf?x=1#y"
                                                          << "a.pdf";
}

void test_attachments::names_from_addresses()
{
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(attachment_file_name(QUrl(url)), name);
}

void test_attachments::attachment_links_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("fetched"); // empty when the link is no attachment
    const QString service = QStringLiteral("mail.example.org:8443");
    const QString base = QStringLiteral("https://mail.example.org:8443");
    const QString path = "/attachment/" + token + "/a.pdf";
    QTest::newRow("relative") << service << path << base + path;
    QTest::newRow("absolute") << service << base + path << base + path;
    QTest::newRow("scheme and host in capitals")
        << service << "HTTPS://MAIL.Example.ORG:8443" + path << base + path;
    QTest::newRow("scheme-relative") << service << "//mail.example.org:8443" + path << base + path;
    QTest::newRow("relative, no leading slash") << service << path.mid(1) << base + path;
    QTest::newRow("dot segments that stay inside")
        << service << "/x/../attachment/" + token + "/./a.pdf" << base + path;
    QTest::newRow("an encoded name stays encoded")
        << service << "/attachment/" + token + "/" + encoded_name
        << base + "/attachment/" + token + "/" + encoded_name;
    QTest::newRow("fragment dropped, query kept")
        << service << path + "?v=2#page=3" << base + path + "?v=2";
    QTest::newRow("port 443 left out")
        << "mail.example.org" << path << "https://mail.example.org" + path;
    QTest::newRow("port 443 written out")
        << "mail.example.org"
        << "https://mail.example.org:443" + path << "https://mail.example.org:443" + path;
    QTest::newRow("an address for a host")
        << "127.0.0.1:8443" << path << "https://127.0.0.1:8443" + path;
    QTest::newRow("another port") << service << "https://mail.example.org:9443" + path << "";
    QTest::newRow("the default port, the service on another")
        << service << "https://mail.example.org" + path << "";
    QTest::newRow("another host") << service << "https://evil.example:8443" + path << "";
    QTest::newRow("a host that ends like it")
        << service << "https://evilmail.example.org:8443" + path << "";
    QTest::newRow("http") << service << "http://mail.example.org:8443" + path << "";
    QTest::newRow("a user name and password")
        << service << "https://user:pw@mail.example.org:8443" + path << "";
    QTest::newRow("file") << service << "file://" + path << "";
    QTest::newRow("javascript") << service << "javascript:alert(1)"
                                << "";
    QTest::newRow("another path of the service") << service << "/api/email_get"
                                                 << "";
    QTest::newRow("a path that starts like it") << service << "/attachments/" + token + "/a.pdf"
                                                << "";
    QTest::newRow("the folder alone") << service << "/attachment"
                                      << "";
    QTest::newRow("another case") << service << "/Attachment/" + token + "/a.pdf"
                                  << "";
    QTest::newRow("dot segments out of it") << service << "/attachment/../api/email_get"
                                            << "";
    QTest::newRow("encoded dot segments out of it")
        << service << base + "/attachment/%2e%2e/api/email_get"
        << "";
    QTest::newRow("a relative file") << service << "welcome.html"
                                     << "";
    QTest::newRow("a fragment") << service << "#top"
                                << "";
    QTest::newRow("no service") << "" << path << "";
}

void test_attachments::attachment_links()
{
    QFETCH(QString, service);
    QFETCH(QString, link);
    QFETCH(QString, fetched);
    const std::optional<QUrl> found = attachment_link(QUrl(link), service);
    QCOMPARE(found ? found->toString(QUrl::FullyEncoded) : QString(), fetched);
}

// The one way both sides write a size: binary units, one decimal, rounded down, so that a link's
// size is never more than the file.
void test_attachments::sizes_written_one_way_data()
{
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << quint64(0) << "0 字节";
    QTest::newRow("under a KiB") << quint64(1023) << "1023 字节";
    QTest::newRow("a KiB") << quint64(1024) << "1.0 KiB";
    QTest::newRow("rounded down") << quint64(1024 * 1024 - 1) << "1023.9 KiB";
    QTest::newRow("a MiB") << quint64(1024 * 1024) << "1.0 MiB";
    QTest::newRow("20 MiB, once 20.0 MB and 20.00 MiB") << quint64(20971520) << "20.0 MiB";
    QTest::newRow("past 4 GiB") << quint64(5) * 1024 * 1024 * 1024 << "5120.0 MiB";
}

void test_attachments::sizes_written_one_way()
{
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(api::size_text(bytes)), text);
}

void test_attachments::a_click_saves_the_file_byte_for_byte_data()
{
    QTest::addColumn<bool>("absolute");
    QTest::newRow("the relative link that the service serves") << false;
    QTest::newRow("an absolute link to the service") << true;
}

void test_attachments::a_click_saves_the_file_byte_for_byte()
{
    QFETCH(bool, absolute);
    const QByteArray blob = pdf_blob();
    QVERIFY(blob.size() > 200 * 1000);
    for (int value = 0; value < 256; ++value)
        QVERIFY(blob.contains(char(value)));
    QTemporaryDir chosen;
    const QString href = QStringLiteral("/attachment/") + token + "/" + encoded_name;
    attachment_fixture f(QString(), { file_reply(blob) });
    https_peer *const peer = &f.peer;
    // The apply sets the session cookie, which the download sends back.
    scripted_reply apply = reply_with(granted);
    apply.set_cookie = "session=abc123; Path=/; Secure; HttpOnly";
    peer->script("/api/email_apply", { apply });
    peer->script("/api/email_get",
        { reply_with(fetched_with_body(attachment_line(
            absolute ? QString::fromStdString("https://" + peer->host()) + href : href))) });
    f.target = chosen.filePath(QStringLiteral("saved.pdf"));
    QVERIFY(f.shown());
    QVERIFY(tber->toPlainText().contains(
        QStringLiteral("附件：report 中.pdf（application/pdf，200 KB）")));

    f.click_link(shown_name);
    QTRY_COMPARE(f.saved, QStringList { f.target });
    QCOMPARE(f.proposed, QStringList { QDir(downloads).filePath(shown_name) });
    QCOMPARE(f.asked_over, QList<QWidget *> { w });
    QVERIFY(f.opened.isEmpty());
    QVERIFY(f.failed.isEmpty());
    QCOMPARE(read_all(f.target), blob);
    QCOMPARE(files_in(chosen.path()), QStringList { QStringLiteral("saved.pdf") });
    QVERIFY(files_in(downloads).isEmpty());
    QCOMPARE(saver->downloading(), 0);
    QVERIFY(message_boxes().isEmpty());
    // The end is told: the file's name and folder, and a button that opens the folder alone.
    QMessageBox *notice = saved_notice();
    QVERIFY(notice);
    QCOMPARE(notice->text(), QStringLiteral("已保存：saved.pdf"));
    QCOMPARE(notice->informativeText(), QDir::toNativeSeparators(chosen.path()));
    QVERIFY(!notice->isModal());
    QPushButton *open = button_named(notice, QStringLiteral("打开文件夹"));
    QVERIFY(open);
    open->click();
    QCOMPARE(f.folders_opened, QList<QUrl> { QUrl::fromLocalFile(chosen.path()) });
    QVERIFY(f.opened.isEmpty());
    QTRY_VERIFY(!saved_notice());

    const auto gets = f.downloads();
    QCOMPARE(gets.size(), size_t(1));
    QCOMPARE(gets[0].path, peer_path);
    const std::string origin = "https://" + peer->host();
    const std::map<std::string, std::string> expected
        = { { "Host", peer->host() }, { "Origin", origin }, { "Referer", origin + "/mail.html" },
              { "User-Agent", make_headers(peer->host())[3].substr(12) },
              { "Cookie", "session=abc123" } };
    for (const auto &[name, value] : expected) {
        const auto header = gets[0].headers.find(name);
        QVERIFY2(header != gets[0].headers.end(), name.c_str());
        QCOMPARE(header->second, value);
    }
    QVERIFY(gets[0].headers.find("Accept-Encoding") == gets[0].headers.end()); // the bytes as sent
    QVERIFY(gets[0].body.empty());
    // The display is as it was, and the window goes on fetching.
    const std::size_t before = f.peer.requests().size();
    QVERIFY(f.handled_fetches(f.tens + 1)); // two fetches more
    QVERIFY(f.peer.requests().size() > before);
    QVERIFY(tber->source().isEmpty());
}

void test_attachments::a_failed_download_shows_why_and_writes_no_file_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("lapsed, 404") << 0 << "服务上已没有这个附件（HTTP 404）";
    QTest::newRow("the peer drops the connection")
        << 1 << "连接出错：连接在传输中断开（transfer closed with ";
    QTest::newRow("chunked, dropped") << 2 << "连接出错：连接在传输中断开（";
    QTest::newRow("a server error") << 3 << "服务的回答不是文件（HTTP 500）";
    QTest::newRow("larger than the limit, declared") << 4 << "附件大于 1.0 MiB";
    QTest::newRow("larger than the limit, chunked") << 5 << "附件大于 1.0 MiB";
    QTest::newRow("silent") << 6 << "0.3 秒内没有收到任何数据";
    QTest::newRow("a redirect is not followed") << 7 << "服务的回答不是文件（HTTP 302）";
    QTest::newRow("the folder is gone") << 8 << "无法写入文件：文件夹不存在（";
}

void test_attachments::a_failed_download_shows_why_and_writes_no_file()
{
    QFETCH(int, fault);
    QFETCH(QString, reason);
    const QByteArray blob = pdf_blob();
    scripted_reply reply = file_reply(blob);
    switch (fault) {
    case 0:
        reply = lapsed_reply();
        break;
    case 1:
        reply.drop = true;
        break;
    case 2:
        reply.drop = true;
        reply.chunked = true;
        break;
    case 3:
        reply = reply_with("<html>500</html>", 500);
        reply.content_type = "text/html";
        break;
    case 4:
        reply.body = blob.repeated(10).toStdString();
        break;
    case 5:
        reply.body = blob.repeated(10).toStdString();
        reply.chunked = true;
        break;
    case 6:
        reply.delay = 30s;
        break;
    case 7:
        reply = reply_with("moved", 302);
        reply.headers = { { "Location", "https://example.com/elsewhere.pdf" } };
        break;
    }
    QTemporaryDir chosen;
    attachment_fixture f(attachment_line("/attachment/" + token + "/" + encoded_name), { reply },
        [](service_settings &s) {
            s.limits.max_file = 1 << 20;
            s.limits.silence = 300ms;
        });
    // A file of that name is there already: a failure leaves it as it was.
    QFile before(chosen.filePath(QStringLiteral("saved.pdf")));
    QVERIFY(before.open(QIODevice::WriteOnly));
    before.write("the file before");
    before.close();
    f.target = fault == 8 ? chosen.filePath(QStringLiteral("gone/saved.pdf")) : before.fileName();
    capture_stdout out;
    QVERIFY(f.shown());
    f.click_link(shown_name);
    QTRY_COMPARE(f.failed.size(), 1);
    QVERIFY2(f.failed[0].startsWith(reason), qPrintable(f.failed[0]));
    QTRY_COMPARE(message_boxes().size(), 1);
    QMessageBox *box = message_boxes()[0];
    QCOMPARE(box->text(), QStringLiteral("附件下载失败：") + f.failed[0]);
    QCOMPARE(box->windowTitle(), QStringLiteral("保存附件"));
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QVERIFY(f.saved.isEmpty());
    QCOMPARE(read_all(before.fileName()), QByteArray("the file before"));
    QCOMPARE(files_in(chosen.path()), QStringList { QStringLiteral("saved.pdf") });
    QCOMPARE(saver->downloading(), 0);
    QCOMPARE(f.downloads().size(), size_t(fault == 8 ? 0 : 1)); // nowhere to write: not fetched
    // The message box does not hold the window up: fetches go on, and it closes.
    const std::size_t requests = f.peer.requests().size();
    QVERIFY(f.handled_fetches(f.tens + 1)); // two fetches more
    QVERIFY(f.peer.requests().size() > requests);
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(message_boxes().isEmpty());
    QVERIFY(out.lines().join('\n').contains(token)); // the trace names the address
}

void test_attachments::a_link_at_the_chosen_path_is_never_written_through_data()
{
    QTest::addColumn<bool>("when_chosen"); // else put there while the download waits
    QTest::newRow("there when the path is chosen") << true;
    QTest::newRow("put there during the download") << false;
}

// Another file the user's account can write must never be what a save writes: a link at the
// chosen path is refused when it is there at once, and replaced, not followed, when it comes later.
void test_attachments::a_link_at_the_chosen_path_is_never_written_through()
{
    QFETCH(bool, when_chosen);
    const QByteArray blob = pdf_blob();
    scripted_reply reply = file_reply(blob);
    reply.delay = 600ms;
    QTemporaryDir chosen, elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim.txt"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the victim");
    file.close();
    attachment_fixture f(attachment_line("/attachment/" + token + "/" + encoded_name), { reply });
    f.target = chosen.filePath(QStringLiteral("saved.pdf"));
    if (when_chosen)
        QVERIFY(QFile::link(victim, f.target));
    QVERIFY(f.shown());
    f.click_link(shown_name);
    if (when_chosen) {
        QTRY_COMPARE(f.failed.size(), 1);
        QCOMPARE(f.failed[0], QStringLiteral("无法写入文件：所选路径是一个符号链接"));
        QCOMPARE(f.downloads().size(), size_t(0));
        QVERIFY(QFileInfo(f.target).isSymLink());
    } else {
        QTRY_COMPARE(f.downloads().size(), size_t(1)); // asked for, its reply still to come
        QVERIFY(QFile::link(victim, f.target));
        QTRY_COMPARE(f.saved, QStringList { f.target });
        QVERIFY(!QFileInfo(f.target).isSymLink());
        QCOMPARE(read_all(f.target), blob);
    }
    QCOMPARE(read_all(victim), QByteArray("the victim"));
    QCOMPARE(files_in(elsewhere.path()), QStringList { QStringLiteral("victim.txt") });
}

void test_attachments::a_large_download_shows_progress_and_the_window_goes_on()
{
    const QByteArray blob = pdf_blob();
    scripted_reply slow = file_reply(blob);
    slow.trickle = 16 * 1024;
    slow.trickle_every = 150ms; // 13 pieces: some 2 s
    QTemporaryDir chosen;
    attachment_fixture f(attachment_line("/attachment/" + token + "/" + encoded_name), { slow });
    f.target = chosen.filePath(QStringLiteral("slow.pdf"));
    QVERIFY(f.shown());
    int ticks = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
    ticking.start(1);
    f.click_link(shown_name);
    QTRY_COMPARE(f.downloads().size(), size_t(1));
    const int ticks_at_start = ticks;
    // The dialog shows once the download has taken half a second, which only a loop that turns
    // can show; meanwhile the timer ticks and the countdown goes on.
    QTRY_VERIFY(progress_dialog() != nullptr);
    QProgressDialog *dialog = progress_dialog();
    QCOMPARE(saver->downloading(), 1);
    QVERIFY(ticks > ticks_at_start);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("保存附件"));
    QVERIFY2(dialog->labelText().startsWith(QStringLiteral("正在下载 slow.pdf")),
        qPrintable(dialog->labelText()));
    QTRY_VERIFY(dialog->value() > 0 && dialog->maximum() == 1000);
    // The total as the link writes it.
    const QString total = QString::fromStdString(api::size_text(std::uint64_t(blob.size())));
    QVERIFY2(dialog->labelText().endsWith(QStringLiteral(" / ") + total),
        qPrintable(dialog->labelText()));
    QVERIFY(!QFile::exists(f.target)); // the name is taken only by the whole file
    QTRY_COMPARE_WITH_TIMEOUT(f.saved, QStringList { f.target }, 20000);
    QVERIFY(progress_dialog() == nullptr);
    QCOMPARE(read_all(f.target), blob);
    QCOMPARE(files_in(chosen.path()), QStringList { QStringLiteral("slow.pdf") });
    QVERIFY(message_boxes().isEmpty());
    QVERIFY(saved_notice());
    QTRY_VERIFY_WITH_TIMEOUT(!saved_notice(), 8000); // it goes by itself
    QVERIFY(f.folders_opened.isEmpty());
}

void test_attachments::the_progress_dialog_cancels()
{
    scripted_reply held = file_reply(pdf_blob());
    held.delay = 60s;
    QTemporaryDir chosen;
    attachment_fixture f(attachment_line("/attachment/" + token + "/" + encoded_name), { held });
    f.target = chosen.filePath(QStringLiteral("held.pdf"));
    QVERIFY(f.shown());
    f.click_link(shown_name);
    QTRY_COMPARE(f.downloads().size(), size_t(1));
    QTRY_VERIFY(progress_dialog() != nullptr);
    QProgressDialog *dialog = progress_dialog();
    QVERIFY(dialog->maximum() == 0); // nothing is known of the length yet
    QPushButton *cancel = dialog->findChild<QPushButton *>();
    QVERIFY(cancel);
    QCOMPARE(cancel->text(), QStringLiteral("取消"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTRY_COMPARE(f.cancelled, QStringList { f.target });
    QCOMPARE(saver->downloading(), 0);
    QVERIFY(progress_dialog() == nullptr);
    QVERIFY(f.failed.isEmpty());
    QVERIFY(f.saved.isEmpty());
    QTest::qWait(50);
    QVERIFY(message_boxes().isEmpty());
    QVERIFY(files_in(chosen.path()).isEmpty());
}

void test_attachments::no_path_chosen_no_download()
{
    attachment_fixture f(
        attachment_line("/attachment/" + token + "/" + encoded_name), { file_reply("x") });
    f.target.clear(); // the dialog was cancelled
    QVERIFY(f.shown());
    f.click_link(shown_name);
    QTRY_COMPARE(f.proposed.size(), 1);
    QVERIFY(f.handled_fetches(f.tens + 1)); // a while, in which no download begins
    QVERIFY(f.downloads().empty());
    QCOMPARE(saver->downloading(), 0);
    QVERIFY(f.saved.isEmpty() && f.failed.isEmpty());
    QVERIFY(message_boxes().isEmpty());
    QVERIFY(progress_dialog() == nullptr);
}

void test_attachments::other_links_go_to_the_desktop_handler_data()
{
    QTest::addColumn<QString>("href"); // "SERVICE" stands for the service's host and port
    QTest::addColumn<QString>("opened"); // what the desktop's handler is handed; empty for nothing
    QTest::newRow("another host") << "https://example.com/attachment/" + token + "/a.pdf"
                                  << "https://example.com/attachment/" + token + "/a.pdf";
    QTest::newRow("a page of the service") << "https://SERVICE/mail.html"
                                           << "https://SERVICE/mail.html";
    QTest::newRow("the service over http") << "http://SERVICE/attachment/" + token + "/a.pdf"
                                           << "http://SERVICE/attachment/" + token + "/a.pdf";
    QTest::newRow("another port of the service's host")
        << "https://127.0.0.1:1/attachment/" + token + "/a.pdf"
        << "https://127.0.0.1:1/attachment/" + token + "/a.pdf";
    QTest::newRow("mail") << "mailto:bob@example.com"
                          << "mailto:bob@example.com";
    QTest::newRow("a relative link that is no attachment") << "/mail.html"
                                                           << "";
    QTest::newRow("a relative file") << "welcome.html"
                                     << "";
    QTest::newRow("file") << "file:///attachment/" + token + "/a.pdf"
                          << "";
}

void test_attachments::other_links_go_to_the_desktop_handler()
{
    QFETCH(QString, href);
    QFETCH(QString, opened);
    attachment_fixture f(QString(), { file_reply("x") });
    const QString service = QString::fromStdString(f.peer.host());
    href.replace(QStringLiteral("SERVICE"), service);
    opened.replace(QStringLiteral("SERVICE"), service);
    f.peer.script("/api/email_get",
        { reply_with(fetched_with_body("<a href=\"" + href.toHtmlEscaped() + "\">LINK</a> "
            + attachment_line("/attachment/" + token + "/" + encoded_name))) });
    f.target = QDir(downloads).filePath(QStringLiteral("never.pdf"));
    QVERIFY(f.shown());
    f.click_link(QStringLiteral("LINK"));
    // The attachment's link after it: once that has been asked for, the first click was handled.
    f.target.clear();
    f.click_link(shown_name);
    QTRY_COMPARE(f.proposed.size(), 1);
    QCOMPARE(f.opened, opened.isEmpty() ? QList<QUrl>() : QList<QUrl> { QUrl(opened) });
    QVERIFY(f.downloads().empty());
    QVERIFY(files_in(downloads).isEmpty());
}

void test_attachments::the_save_dialog_of_the_desktop()
{
    QTemporaryDir chosen;
    attachment_fixture f(attachment_line("/attachment/" + token + "/" + encoded_name),
        { file_reply("%PDF-1.7 small") });
    saver->set_ask(ask_save_path);
    QVERIFY(f.shown());
    const QString target = chosen.filePath(QStringLiteral("chosen.pdf"));
    QString title, folder, proposed;
    QWidget *parent = nullptr;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        answer.stop();
        title = dialog->windowTitle();
        folder = dialog->directory().absolutePath();
        proposed = dialog->selectedFiles().value(0);
        parent = dialog->parentWidget();
        dialog->setDirectory(chosen.path());
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (name) // typed by the user
            name->setText(QStringLiteral("chosen.pdf"));
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept(), which checks the name
    });
    answer.start(10);
    f.click_link(shown_name);
    QTRY_COMPARE(f.saved, QStringList { target });
    QCOMPARE(title, QStringLiteral("保存附件"));
    QCOMPARE(folder, downloads);
    QCOMPARE(proposed, QDir(downloads).filePath(shown_name));
    QCOMPARE(parent, w);
    QVERIFY(QDir(chosen.path()).entryList(QDir::Files).contains(QStringLiteral("chosen.pdf")));
    QCOMPARE(read_all(target), QByteArray("%PDF-1.7 small"));
    QVERIFY(files_in(downloads).isEmpty());
}

// The download is the client's: the built-in roots, the peer's name, https alone.
void test_attachments::downloads_trust_what_the_client_trusts()
{
    for (const char *cert : { "untrusted", "otherhost", "expired" }) {
        https_peer peer(cert);
        peer.script("/attachment/x/a.pdf", { reply_with("secret") });
        file_download download({ peer.host(), "@lapse.test", read_text(cert_path("ca.pem")), {} },
            make_headers(peer.host()));
        QByteArray kept;
        try {
            download.run("https://" + peer.host() + "/attachment/x/a.pdf",
                [&](const char *data, std::size_t size) {
                    kept.append(data, int(size));
                    return true;
                },
                {});
            QFAIL(cert);
        } catch (const download_error &e) {
            QCOMPARE(int(e.why), int(download_error::cause::transport));
            QCOMPARE(e.status, 0L);
        }
        QVERIFY(kept.isEmpty());
        QCOMPARE(peer.requests().size(), size_t(0));
    }
    // And http is never spoken, whatever the address says.
    file_download plain({ "127.0.0.1:1", "@lapse.test", "", {} }, make_headers("127.0.0.1:1"));
    try {
        plain.run("http://127.0.0.1:1/attachment/x/a.pdf", {}, {});
        QFAIL("http");
    } catch (const download_error &e) {
        QCOMPARE(int(e.why), int(download_error::cause::transport));
        QVERIFY2(QString::fromStdString(e.detail).contains("not supported"), e.what());
    }
    // One that was interrupted before it began sends nothing.
    https_peer peer;
    file_download early({ peer.host(), "@lapse.test", read_text(cert_path("ca.pem")), {} },
        make_headers(peer.host()));
    early.interrupt();
    try {
        early.run("https://" + peer.host() + "/attachment/x/a.pdf", {}, {});
        QFAIL("interrupted");
    } catch (const download_error &e) {
        QCOMPARE(int(e.why), int(download_error::cause::interrupted));
    }
    QTest::qWait(20);
    QCOMPARE(peer.requests().size(), size_t(0));
}

void test_attachments::downloads_fail_with_their_cause_and_line_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("cause");
    QTest::addColumn<QString>("line"); // after the address
    using cause = download_error::cause;
    QTest::newRow("another status") << 0 << int(cause::status) << ": HTTP 500: not a file";
    QTest::newRow("past max_file")
        << 1 << int(cause::too_large) << ": HTTP 200: file larger than 1000 bytes";
    QTest::newRow("refused by its taker")
        << 2 << int(cause::refused) << ": HTTP 200: the file took no more";
    QTest::newRow("silent") << 3 << int(cause::silent) << ": nothing received for 300 ms";
    QTest::newRow("interrupted before it began")
        << 4 << int(cause::interrupted) << ": download interrupted";
}

// Each way a download ends short, told by its cause and, for the trace, its line; no byte of a
// reply that is not the file reaches the taker.
void test_attachments::downloads_fail_with_their_cause_and_line()
{
    QFETCH(int, fault);
    QFETCH(int, cause);
    QFETCH(QString, line);
    https_peer peer;
    scripted_reply reply = file_reply(QByteArray(fault == 1 ? 1001 : 100, 'x'));
    if (fault == 0)
        reply = reply_with("<html>500</html>", 500);
    if (fault == 3)
        reply.delay = 5s;
    peer.script("/attachment/x/a.pdf", { reply });
    request_limits limits;
    limits.max_file = 1000;
    limits.silence = 300ms;
    file_download download({ peer.host(), "@lapse.test", read_text(cert_path("ca.pem")), limits },
        make_headers(peer.host()));
    if (fault == 4)
        download.interrupt();
    const std::string url = "https://" + peer.host() + "/attachment/x/a.pdf";
    std::size_t taken = 0;
    try {
        download.run(url,
            [&](const char *, std::size_t size) {
                taken += size;
                return fault != 2;
            },
            {});
        QFAIL("no failure");
    } catch (const download_error &e) {
        QCOMPARE(int(e.why), cause);
        QCOMPARE(QString::fromStdString(e.what()), QString::fromStdString(url) + line);
        QVERIFY(e.phrase.empty());
    }
    QCOMPARE(taken, fault == 2 ? std::size_t(100) : 0);
}

void test_attachments::closing_during_a_download_leaves_no_file()
{
    scripted_reply slow = file_reply(pdf_blob());
    slow.trickle = 4096;
    slow.trickle_every = 200ms;
    QTemporaryDir chosen;
    attachment_fixture f(attachment_line("/attachment/" + token + "/" + encoded_name), { slow });
    f.target = chosen.filePath(QStringLiteral("closing.pdf"));
    QVERIFY(f.shown());
    f.click_link(shown_name);
    QTRY_COMPARE(f.downloads().size(), size_t(1));
    QTRY_VERIFY(progress_dialog() != nullptr);
    QCOMPARE(saver->downloading(), 1);
    QElapsedTimer clock;
    QTimer guard; // a loop that the closing did not end fails the time check below
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QApplication::quit(); });
    guard.start(5000);
    QTimer::singleShot(0, [&] {
        clock.start();
        w->close();
    });
    QCOMPARE(run_window(), 0);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(saver->downloading(), 0);
    QVERIFY(f.saved.isEmpty() && f.failed.isEmpty() && f.cancelled.isEmpty());
    QVERIFY(files_in(chosen.path()).isEmpty());
}

QTEST_MAIN(test_attachments)
#include "test_attachments.moc"
