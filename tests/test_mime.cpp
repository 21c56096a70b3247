// Mail decoding and conversion: one small hand-made message per kind of fault that real mail
// shows, read by read_mail and again from outside, through the service's SMTP intake and HTTPS API.
#include "base/json_text.h"
#include "mail/charset.h"
#include "mail/encoded_words.h"
#include "mail/html_body.h"
#include "mail/plain_text.h"
#include "mail/read_mail.h"
#include "mail/served_html.h"
#include "support/running_service.h"
#include "support/smtp_client.h"

#include <QtTest>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <glib.h>

using nlohmann::json;

namespace {
// Starts most of the messages below. It has neither a Subject nor the blank line that ends a
// header block, so each row adds the rest. The two addresses are the from and to that add_rows
// expects back.
const QByteArray head = "From: a@example.com\r\nTo: b@lapse.test\r\n";
// Stands for a field that is not there, so that a missing header is told from an empty one: the
// row without headers expects it for subject, from and to.
const QString absent = QStringLiteral("<absent>");

// Takes the size beside the bytes because a QByteArray made from a bare char pointer ends at the
// first NUL: "ab\0cd" has to arrive as five bytes, not two.
QByteArray raw(const char *bytes, std::size_t size)
{
    return QByteArray(bytes, static_cast<int>(size));
}

// Encodes text with GLib's converter so that the UTF-7 row need not carry its bytes by hand. The
// buffer belongs to the caller, so its bytes are copied out before g_free.
QByteArray utf7(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    gsize written = 0;
    gchar *converted
        = g_convert(utf8.constData(), utf8.size(), "UTF-7", "UTF-8", nullptr, &written, nullptr);
    const QByteArray bytes(converted, static_cast<int>(written));
    g_free(converted);
    return bytes;
}

// Builds a whole message with one Content-Type. The type may bring its own parameters and the
// subject may be folded. No line break is added after the body, so "x" is expected as "x" without
// a trailing <br>.
QByteArray plain(const QByteArray &subject, const QByteArray &type, const QByteArray &body)
{
    return head + "Subject: " + subject + "\r\nMIME-Version: 1.0\r\nContent-Type: " + type
        + "\r\n\r\n" + body;
}

// A plain-text body as served: monospace.
QString mono(const QString &html)
{
    // Must match the served markup character for character, quotes included, since the rows
    // compare whole strings.
    return "<span style=\"font-family: 'Courier New', monospace\">" + html + "</span>";
}

// Mixes Chinese text with ASCII digits. Under the us-ascii label its UTF-8 bytes contradict the
// declaration, and repeated twenty times it makes the long UTF-7 body.
const QString code_text = QStringLiteral("验证码 123456，请在 10 分钟内输入。");

// Columns: message; subject, body, from, to ("<absent>" for none).
void add_rows()
{
    QTest::addColumn<QByteArray>("message");
    // Subject, body, from and to in this fixed order. Both fields_of overloads list them the same
    // way, so a change of order has to be made in all three places.
    QTest::addColumn<QStringList>("fields");
    const QString from = "a@example.com", to = "b@lapse.test";

    // The common shapes: plain, HTML, a declared charset, alternatives, an attachment, no headers.
    QTest::newRow("plain text, escaped")
        << head + "Subject: plain\r\n\r\n1 < 2 & 3 > \"0\"\r\nline two\r\n"
        << QStringList { "plain", mono("1 &lt; 2 &amp; 3 &gt; &quot;0&quot;<br>line two<br>"), from,
               to };
    // An HTML body is served as HTML, without the monospace span. The escapes =E4=BD=A0 and
    // =E5=A5=BD are the UTF-8 bytes of the two characters expected.
    QTest::newRow("html only, quoted-printable")
        << head
            + "Subject: =?UTF-8?Q?caf=C3=A9?=\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>=E4=BD=A0=E5=A5=BD</p>"
        << QStringList { QStringLiteral("café"), QStringLiteral("<p>你好</p>"), from, to };
    // The sender's word decodes to the bytes D5 C5 C8 FD, two GB18030 characters. The CRLF after
    // the base64 body is not part of the content, so no <br> follows the text.
    QTest::newRow("GB18030 subject and sender, base64 GBK body")
        << QByteArray(
               "From: =?GB18030?B?1cXI/Q==?= <z@example.com>\r\nTo: b@lapse.test\r\n"
               "Subject: =?GB18030?B?xOO6wyDKwL3n?=\r\n"
               "Content-Type: text/plain; charset=GBK\r\nContent-Transfer-Encoding: base64\r\n\r\n")
            + QByteArray("\xc4\xe3\xba\xc3").toBase64() + "\r\n"
        << QStringList { QStringLiteral("你好 世界"), mono(QStringLiteral("你好")),
               QStringLiteral("张三 <z@example.com>"), to };
    // The line break before a boundary line belongs to the boundary, so the HTML part is expected
    // without a trailing newline.
    QTest::newRow("alternative prefers html") << plain("alt", "multipart/alternative; boundary=x",
        "--x\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
        "--x\r\nContent-Type: text/html\r\n\r\n<i>rich</i>\r\n--x--\r\n")
                                              << QStringList { "alt", "<i>rich</i>", from, to };
    // The attachment disposition keeps the HTML part out of the body: it is listed under the text
    // with its name, type and size. Its content "<b>attached</b>" is 3 + 8 + 4 = 15 bytes, the
    // break before the boundary not counted.
    QTest::newRow("mixed with an html attachment")
        << plain("mixed", "multipart/mixed; boundary=y",
               "--y\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
               "--y\r\nContent-Type: text/html\r\nContent-Disposition: attachment; "
               "filename=a.html\r\n\r\n<b>attached</b>\r\n--y--\r\n")
        << QStringList { "mixed",
               mono("see attached")
                   + QStringLiteral(
                       "<br><div style=\"margin-left:2em\">附件：a.html（text/html，15 "
                       "字节）</div>"),
               from, to };
    // The empty first line ends the header block at once, so the body is read although no field is
    // found.
    QTest::newRow("no headers at all")
        << QByteArray("\r\nbare\r\n") << QStringList { absent, mono("bare<br>"), absent, absent };

    // What senders and their libraries get wrong or do their own way, one row each.
    QTest::newRow("long Chinese subject, Python's encoder (padded base64 words)")
        << plain("=?utf-8?b?5oKo55qE6K6i5Y2VICMyMDI0MDMxNS04ODQyIOW3suWPkei0p++8jOmihOiuoSAz?=\r\n"
                 " =?utf-8?b?IOWkqeWGhemAgei+vg==?=",
               "text/plain", "x")
        << QStringList { QStringLiteral("您的订单 #20240315-8842 已发货，预计 3 天内送达"),
               mono("x"), from, to };
    // Several encoded words stand on one line, each padded by itself. The spaces and folds between
    // neighbouring words must vanish, while the space at the start of "ICMy..." is inside a word
    // and stays.
    QTest::newRow("long Chinese subject, nodemailer's encoder (each word padded)")
        << plain("=?UTF-8?B?5oKo55qE6K6i5Y2V?= =?UTF-8?B?ICMyMDI0MDMxNS04?=\r\n"
                 " =?UTF-8?B?ODQyIOW3suWPkQ==?= =?UTF-8?B?6LSn77yM6aKE6K6h?=\r\n"
                 " =?UTF-8?B?IDMg5aSp5YaF6YCB?= =?UTF-8?B?6L6+?=",
               "text/plain", "x")
        << QStringList { QStringLiteral("您的订单 #20240315-8842 已发货，预计 3 天内送达"),
               mono("x"), from, to };
    // The first word ends in E5 and the second begins with A5 BD, together one character. The
    // words' bytes have to be joined before the charset is applied; decoded one by one, both
    // halves would be invalid.
    QTest::newRow("character split across two words")
        << plain("=?UTF-8?B?5L2g5Q==?= =?UTF-8?B?pb3kuJbnlYw=?=", "text/plain", "x")
        << QStringList { QStringLiteral("你好世界"), mono("x"), from, to };
    // Bytes of 0x80 and above cannot be us-ascii, so the label is passed over and the text is read
    // as the UTF-8 it is.
    QTest::newRow("us-ascii label, UTF-8 body") << plain("code", "text/plain; charset=us-ascii",
        code_text.toUtf8()) << QStringList { "code", mono(code_text), from, to };
    // The same label over bytes that are not valid UTF-8: they have to be taken for GBK instead.
    QTest::newRow("us-ascii label, GBK body")
        << plain("code", "text/plain; charset=us-ascii", "\xd1\xe9\xd6\xa4\xc2\xeb 123456")
        << QStringList { "code", mono(QStringLiteral("验证码 123456")), from, to };
    // No 8-bit byte here fits UTF-8. GBK does not fit either, since E9 is followed by a space,
    // which cannot be the second byte of a GBK pair.
    QTest::newRow("utf-8 label, Latin-1 body")
        << plain("latin", "text/plain; charset=utf-8", "caf\xe9 cr\xe8me")
        << QStringList { "latin", mono(QStringLiteral("café crème")), from, to };
    // In ISO-8859-1 the bytes 0x80, 0x93, 0x94 and 0x96 are control characters; in windows-1252
    // they are the euro sign, the two quotes and the dash expected here.
    QTest::newRow("iso-8859-1 label, windows-1252 quotes, dash and euro")
        << plain("quotes", "text/plain; charset=iso-8859-1", "\x93quoted\x94 \x96 \x80 5")
        << QStringList { "quotes", mono(QStringLiteral("“quoted” – € 5")), from, to };
    // 8-bit bytes stand in the header itself, with no encoded word to name their charset.
    QTest::newRow("raw GBK subject") << plain("\xc4\xe3\xba\xc3", "text/plain", "x")
                                     << QStringList { QStringLiteral("你好"), mono("x"), from, to };
    // The Content-Type gives no charset, so the one in the <meta> has to be found before the bytes
    // are converted. The <meta> itself is not served.
    QTest::newRow("html charset only in its meta")
        << plain("meta", "text/html",
               "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
               "<p>\xcf\xf0\xe8\xe2\xe5\xf2</p>")
        << QStringList { "meta", QStringLiteral("<p>Привет</p>"), from, to };
    // The declaration holds because the other 8-bit bytes are valid UTF-8. The single byte 0x81
    // becomes one U+FFFD, and the "!" after it must not be swallowed with it.
    QTest::newRow("a byte that fits no charset")
        << plain("misfit", "text/plain; charset=utf-8", "\xe4\xbd\xa0\xe5\xa5\xbd \x81!")
        << QStringList { "misfit", mono(QStringLiteral("你好 \uFFFD!")), from, to };
    // Both texts go on after the NUL: each NUL is shown as U+FFFD, and nothing behind it is lost.
    QTest::newRow("NUL bytes in subject and body")
        << head + "Subject: " + raw("ab\0cd", 5) + "\r\n\r\n" + raw("one\0two", 7)
        << QStringList { QStringLiteral("ab\uFFFDcd"), mono(QStringLiteral("one\uFFFDtwo")), from,
               to };
    // Long on purpose: a conversion that stopped before the end of its input would show here as
    // missing text.
    QTest::newRow("UTF-7 body read to the end")
        << plain("utf7", "text/plain; charset=utf-7", utf7(code_text.repeated(20)))
        << QStringList { "utf7", mono(code_text.repeated(20)), from, to };
    // With no text of its own, the mail shows the message it carries: a line with that message's
    // subject and sender, then its body. The sender's angle brackets are escaped in that line, as
    // it is HTML.
    QTest::newRow("only a forwarded message/rfc822")
        << plain("Fwd: hello", "message/rfc822",
               "From: =?UTF-8?B?5byg5LiJ?= <z@example.com>\r\nSubject: hello\r\n\r\ninner "
               "text\r\n")
        << QStringList { "Fwd: hello",
               QStringLiteral(
                   "<div>（转发的邮件：主题「hello」，发件人 张三 &lt;z@example.com&gt;）</div>")
                   + mono("inner text<br>"),
               from, to };
    // A type of just "text" is read as plain text, its charset parameter aside.
    QTest::newRow("text without subtype") << plain("bare type", "text; charset=utf-8",
        "plain enough") << QStringList { "bare type", mono("plain enough"), from, to };
    QTest::newRow("a type that is no type/subtype") << plain("bad type", "<html>",
        "still text") << QStringList { "bad type", mono("still text"), from, to };
    // A leading space normally continues the line before, but there is none here. The line is
    // still read as the From field.
    QTest::newRow("first header line begins with a space")
        << QByteArray(" From: a@example.com\r\nTo: b@lapse.test\r\nSubject: s\r\n\r\nbody")
        << QStringList { "s", mono("body"), from, to };
    // The preamble sentence follows the header lines directly and has no colon, so it cannot be a
    // field. The parts after it must still be found, and the sentence itself is not shown.
    QTest::newRow("no blank line before the preamble")
        << head
            + "Subject: pre\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
              "boundary=\"b\"\r\nThis is a multi-part message in MIME format.\r\n--b\r\n"
              "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n"
        << QStringList { "pre", mono("hello"), from, to };
    // The HTML alternative holds nothing but a style sheet and a space. Preferring it would serve
    // an empty mail, so the plain alternative is taken.
    QTest::newRow("empty html alternative")
        << plain("empty html", "multipart/alternative; boundary=x",
               "--x\r\nContent-Type: text/plain\r\n\r\ncode 1234\r\n"
               "--x\r\nContent-Type: text/html\r\n\r\n<html><head><style>p{}</style></head>"
               "<body> </body></html>\r\n--x--\r\n")
        << QStringList { "empty html", mono("code 1234"), from, to };
    // The address lacks its angle brackets, so this is no valid mailbox. The decoded text is kept
    // as it stands instead of being dropped.
    QTest::newRow("encoded name and a bare address")
        << QByteArray("From: =?gb2312?B?1cXI/Q==?= zhang@example.com\r\nTo: b@lapse.test\r\n"
                      "Subject: s\r\n\r\nx")
        << QStringList { "s", mono("x"), QStringLiteral("张三 zhang@example.com"), to };
    // A name without an address is still shown, decoded.
    QTest::newRow("From a lone encoded word")
        << QByteArray("From: =?UTF-8?B?5byg5LiJ?=\r\nTo: b@lapse.test\r\nSubject: s\r\n\r\nx")
        << QStringList { "s", mono("x"), QStringLiteral("张三"), to };
    // HTML folds runs of spaces, so of two spaces the second becomes &nbsp;. The leading tab gives
    // eight of them, and the two spaces that begin the last line give two.
    QTest::newRow("spacing kept")
        << plain("spacing", "text/plain", "a  b\r\n\tindented\r\n  x  y")
        << QStringList { "spacing",
               mono("a &nbsp;b<br>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;indented<br>"
                    "&nbsp;&nbsp;x &nbsp;y"),
               from, to };
    // Sizes are those of the decoded content: the twelve base64 characters of the first file are 9
    // bytes. The second file has no Content-Disposition and is named by its Content-Type, where
    // two encoded words inside the quotes join into one name.
    QTest::newRow("attachments named, RFC 2231 and RFC 2047")
        << plain("files", "multipart/mixed; boundary=m",
               "--m\r\nContent-Type: text/plain\r\n\r\nsee files\r\n"
               "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
               "filename*=UTF-8''%E5%8F%91%E7%A5%A8.pdf\r\nContent-Transfer-Encoding: base64\r\n"
               "\r\nJVBERi0xLjQK\r\n"
               "--m\r\nContent-Type: image/png; name=\"=?UTF-8?B?5LqM5pyI?= "
               "=?UTF-8?B?LnBuZw==?=\"\r\n\r\n<x&y>\r\n--m--\r\n")
        << QStringList { "files",
               mono("see files")
                   + QStringLiteral(
                       "<br><div style=\"margin-left:2em\">附件：发票.pdf（application/pdf，9 "
                       "字节）</div>"
                       "<div style=\"margin-left:2em\">附件：二月.png（image/png，5 字节）</div>"),
               from, to };

    // Bodies as served: balanced HTML, pictures, plain text with links.
    QTest::newRow("an HTML body that ends inside open elements, closed")
        << plain("open", "text/html; charset=utf-8",
               "<html><head><style>*{color:red}</style></head><body><p><b>bold <font "
               "size=7>big<table><tr><td>cell")
        << QStringList { "open",
               "<p><b>bold <font "
               "size=\"7\">big<table><tr><td>cell</td></tr></table></font></b></p>",
               from, to };
    // The full stop after the URL stays outside the link, and the & is escaped both in the href
    // and in the visible text.
    QTest::newRow("plain text with a link and an address")
        << plain(
               "links", "text/plain", "Go to https://example.com/x?a=1&b=2. Or mail a@example.com")
        << QStringList { "links",
               mono("Go to <a href=\"https://example.com/x?a=1&amp;b=2\">https://example.com/x?a=1"
                    "&amp;b=2</a>. Or mail <a href=\"mailto:a@example.com\">a@example.com</a>"),
               from, to };

    // Header blocks as real mailers write them: lines readers skip, whatever follows them kept.
    QTest::newRow("mbox From line among the fields")
        << QByteArray("Return-Path: <a@example.com>\r\nFrom a@example.com Mon Jan  1 00:00:00 "
                      "2024\r\n")
            + head + "Subject: kept\r\n\r\nbody"
        << QStringList { "kept", mono("body"), from, to };
    // The second line has an empty field name. It is skipped together with the line folded under
    // it, and the To and Subject that follow are still read.
    QTest::newRow("a line beginning with a colon, and a line folded under it")
        << QByteArray("From: a@example.com\r\n: no name\r\n  folded under it\r\n"
                      "To: b@lapse.test\r\nSubject: kept\r\n\r\nbody")
        << QStringList { "kept", mono("body"), from, to };
    // Exactly 50 bytes: 21 for the From line, 20 for the Subject line, 2 for the blank line and 7
    // for "hello". The sizes expected in the next row depend on it.
    const QByteArray inner = "From: x@example.com\r\nSubject: inner one\r\n\r\nhello\r\n";
    // Covers three sources for the name: the name parameter, the filename parameter, and, with
    // neither, the attached message's own subject. The CRLF added before each boundary belongs to
    // the boundary, so each size is 50 and not 52.
    QTest::newRow("attached messages named by name= and filename=, sized as carried")
        << plain("fwd", "multipart/mixed; boundary=z",
               "--z\r\nContent-Type: text/plain\r\n\r\nsee them\r\n"
               "--z\r\nContent-Type: message/rfc822; name=\"orig.eml\"\r\n\r\n"
                   + inner
                   + "\r\n--z\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment;"
                     " filename=\"=?UTF-8?B?5Y6f5Lu2?=.eml\"\r\n\r\n"
                   + inner + "\r\n--z\r\nContent-Type: message/rfc822\r\n\r\n" + inner
                   + "\r\n--z--\r\n")
        << QStringList { "fwd",
               mono("see them")
                   + QStringLiteral(
                       "<br><div style=\"margin-left:2em\">附件：orig.eml（message/rfc822，50 "
                       "字节）</div>"
                       "<div style=\"margin-left:2em\">附件：原件.eml（message/rfc822，50 "
                       "字节）</div>"
                       "<div style=\"margin-left:2em\">附件：inner one（message/rfc822，50 "
                       "字节）</div>"),
               from, to };
}

// Flattens a mail into the order of the rows' fields column, so that one QCOMPARE checks all four
// and prints the first that differs.
QStringList fields_of(const parsed_mail &mail)
{
    QStringList got;
    for (const auto &field : { mail.subject, mail.body, mail.from, mail.to })
        got << (field ? QString::fromStdString(*field) : absent);
    return got;
}

// The same for a mail from the API's reply. A value that is not a string, such as null, becomes
// absent, just as an empty optional does above, so the two readings can be compared directly.
QStringList fields_of(const json &mail)
{
    QStringList got;
    for (const char *key : { "subject", "body", "from", "to" })
        got << (mail[key].is_string() ? QString::fromStdString(mail[key].get<std::string>())
                                      : absent);
    return got;
}
} // namespace

// Qt Test calls the private slots in the order declared. A slot whose name ends in _data fills the
// table for the slot named without the ending, which then runs once for each row; the names of
// such a pair must therefore change together.
class test_mime : public QObject
{
    Q_OBJECT

private slots:
    // Shares its rows with over_smtp_and_api, so a row added to add_rows is checked both in
    // process and through the running service.
    void mime_data() { add_rows(); }
    void mime();
    void over_smtp_and_api_data() { add_rows(); }
    void over_smtp_and_api();
    void header_words_data();
    void header_words();
    void charsets_data();
    void charsets();
    void html_bodies_data();
    void html_bodies();
    void balanced_in_any_room_data();
    void balanced_in_any_room();
    void address_lists_data();
    void address_lists();
    // Has no table of rows: it makes its texts in nested loops.
    void dumped_bytes_as_the_dump_counts_them();
    void unread_header_fields_change_nothing_data();
    void unread_header_fields_change_nothing();
    void plain_links_data();
    void plain_links();
    void pictures_data();
    void pictures();
    void newsletters_with_pictures_fit_the_reply();
    void bounded_reading_data();
    void bounded_reading();
    void nul_bytes_read_in_linear_time_data();
    void nul_bytes_read_in_linear_time();
    void parts_past_the_limit_cut_data();
    void parts_past_the_limit_cut();
    void unclosed_encoded_words_read_in_linear_time_data();
    void unclosed_encoded_words_read_in_linear_time();
    void many_header_fields_read_in_bounded_memory_data();
    void many_header_fields_read_in_bounded_memory();
};

namespace {
// Attachments named and none kept: the rows' lines as a reader shows them, without the links of
// kept ones, whose tokens are random (test_service reads those).
const read_limits keeping_none = [] {
    // The other limits keep their defaults. The lambda lets one field be changed while the
    // finished object stays const.
    read_limits limits;
    limits.attachment_bytes = 0;
    return limits;
}();
} // namespace

void test_mime::mime()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, fields);
    // The empty third argument means the default reply limits. toStdString carries the length
    // along, so NUL bytes in a message survive.
    QCOMPARE(fields_of(read_mail(message.toStdString(), keeping_none, {})), fields);
}

// Each row served through the real intake as read_mail reads the message the intake takes in:
// its lines end in CRLF, the last one too.
void test_mime::over_smtp_and_api()
{
    QFETCH(QByteArray, message);
    QFETCH(QStringList, fields);
    QByteArray received = message;
    // First every CRLF becomes LF, then every LF becomes CRLF. Replacing LF alone would turn an
    // existing CRLF into CR CR LF.
    received.replace("\r\n", "\n").replace("\n", "\r\n");
    if (!received.endsWith("\r\n"))
        received += "\r\n";
    // This in-process reading of the bytes as received is what the API's answer is compared with
    // at the end. The row's own fields are not used for that, as the added last break can change
    // the body a little.
    const QStringList served = fields_of(read_mail(received.toStdString(), keeping_none, {}));
    // "</span>" is seven characters long, so for a monospace body the <br> goes in just before it:
    // "x</span>" becomes "x<br></span>". Other text gets it at its end.
    const auto broken = [](QString text) { // the last line's break added
        return text.endsWith("</span>") ? text.insert(text.size() - 7, "<br>") : text + "<br>";
    };
    // Ties the reading with the added break to the row: a field may be equal, have one more <br>,
    // have a trailing CRLF, or be equal once its line feeds are removed. Any other difference
    // fails.
    for (int i = 0; i < fields.size(); ++i)
        QVERIFY2(served[i] == fields[i] || served[i] == broken(fields[i])
                || served[i] == fields[i] + "\r\n" || QString(served[i]).remove('\n') == fields[i],
            qPrintable(served[i]));
    // The service gets the same limit as keeping_none. With attachments kept, its bodies would
    // hold links with random tokens and could not equal the local reading.
    running_service s([](companion_options &o) { o.reading.attachment_bytes = 0; });
    const auto client = s.client();
    // The address is applied for before mail is sent to it, and the same client fetches the mail
    // afterwards.
    client->apply("alice");
    // 250 is SMTP's reply for a command that was carried out; other codes mean that the message
    // was not taken.
    QCOMPARE(send_over_smtp(s.service.smtp_port(), "alice@lapse.test", message.toStdString()), 250);
    const json fetched = client->fetch("alice@lapse.test");
    // QCOMPARE wants both sides of one type, hence the std::size_t around the 1.
    QCOMPARE(fetched["data"].size(), std::size_t(1));
    QCOMPARE(fields_of(fetched["data"][0]), served);
}

void test_mime::header_words_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted"); // as decode_header_words_quoted gives it
    // The space between the two words is dropped. The one in the result comes from inside the
    // second word, which decodes to " world".
    QTest::newRow("padded base64 words")
        << QByteArray("=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=") << "Hello world"
        << "\"Hello world\"";
    // A character split between words again, now across a folded line: the CRLF and the space
    // count as the gap between words and vanish.
    QTest::newRow("split multi-byte character")
        << QByteArray("=?utf-8?b?5L2g5Q==?=\r\n =?utf-8?b?pb3kuJbnlYw=?=")
        << QStringLiteral("你好世界") << QStringLiteral("\"你好世界\"");
    // In the Q encoding "_" is a space. Each word is decoded by its own charset, yet neighbours
    // share one pair of quotes. The plain "x" stays outside them, with the space before it kept.
    QTest::newRow("Q words, underscore and charsets apart")
        << QByteArray("=?iso-8859-1?q?caf=E9_au?= =?utf-8?q?_lait?= x")
        << QStringLiteral("café au lait x") << QStringLiteral("\"café au lait\" x");
    // The "*zh" after the charset names a language and must be taken off before the charset is
    // looked up.
    QTest::newRow("missing padding, language suffix")
        << QByteArray("=?UTF-8*zh?B?5byg5LiJ?=") << QStringLiteral("张三")
        << QStringLiteral("\"张三\"");
    // The word inside quotes is decoded in place, and no second pair of quotes is added, so its
    // comma stays protected. The bare word gives A"B, which gets quotes of its own with the inner
    // one escaped; an address parser would otherwise misread it.
    QTest::newRow("a word inside a quoted name and a comma in it")
        << QByteArray("\"=?utf-8?q?Doe=2C_J?=\" <j@x>, =?utf-8?q?A=22B?= <a@b>")
        << QStringLiteral("\"Doe, J\" <j@x>, A\"B <a@b>")
        << QStringLiteral("\"Doe, J\" <j@x>, \"A\\\"B\" <a@b>");
    // Neither piece is decoded, so the text comes back unchanged, the space between the two
    // included.
    QTest::newRow("not a word: space inside, unknown method")
        << QByteArray("=?utf-8?q?a b?= =?utf-8?x?abc?=") << "=?utf-8?q?a b?= =?utf-8?x?abc?="
        << "=?utf-8?q?a b?= =?utf-8?x?abc?=";
    // The bytes are valid UTF-8, so the text can be found without knowing the charset named.
    QTest::newRow("unknown charset read by the fallbacks")
        << QByteArray("=?x-unknown?B?5byg5LiJ?=") << QStringLiteral("张三")
        << QStringLiteral("\"张三\"");
}

void test_mime::header_words()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    // Both decoders read the same input. The first gives text to show, the second keeps decoded
    // words quoted where characters in them would mean something in an address list.
    QCOMPARE(QString::fromStdString(decode_header_text(raw.toStdString())), text);
    QCOMPARE(QString::fromStdString(decode_header_words_quoted(raw.toStdString())), quoted);
}

void test_mime::charsets_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("declared");
    QTest::addColumn<QString>("text");
    // The valid pairs C3 A9 and C3 A0 show that the declaration is true. E0 before a space and E9
    // before "j" start no valid sequence, so each becomes one U+FFFD.
    QTest::newRow("UTF-8 with two Latin-1 bytes: the declaration holds, the two marked")
        << QByteArray("v\xc3\xa9rification \xe0 notre \xc3\xa9quipe, d\xe9j\xc3\xa0")
        << QByteArray("utf-8") << QStringLiteral("vérification \uFFFD notre équipe, d\uFFFDjà");
    // Of the footer's bytes CD CB B6 A9, only CB B6 form a valid UTF-8 pair, U+02F6. CD and A9 are
    // left over and marked, which explains the odd character expected between two U+FFFD.
    QTest::newRow("UTF-8 Chinese with a GBK list footer")
        << QByteArray(
               "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\n-- \xcd\xcb\xb6\xa9")
        << QByteArray("UTF-8")
        << QStringLiteral("你好，世界\n-- \uFFFD˶\uFFFD"); // as Python reads it too
    // The counterpart of the first row: here no 8-bit byte is valid UTF-8, so the declaration is
    // given up instead of both bytes being marked.
    QTest::newRow("declared UTF-8 failing on all its 8-bit bytes: the fallbacks")
        << QByteArray("caf\xe9 cr\xe8me") << QByteArray("utf-8") << QStringLiteral("café crème");
    // This label is a formal name of ASCII. Text with 8-bit bytes contradicts it, so the charset
    // is found from the bytes.
    QTest::newRow("ASCII labels are no declaration")
        << QByteArray("caf\xc3\xa9") << QByteArray("ANSI_X3.4-1968") << QStringLiteral("café");
    // ESC $ B switches to two-byte characters and ESC ( B back to ASCII. The first byte "-" is
    // 0x2D, and 0x2D - 0x20 = 13 is the row, which standard JIS X 0208 leaves empty.
    QTest::newRow("ISO-2022-JP with NEC row 13: circled digits, ㈱") << QByteArray(
        "\x1b$B-!-\"$\"-j\x1b(B x") << QByteArray("iso-2022-jp") << QStringLiteral("①②あ㈱ x");
    QTest::newRow("ISO-2022-JP half-width katakana and JIS-Roman") << QByteArray(
        "\x1b(I1\x1b(J~\x1b(B.") << QByteArray("csISO2022JP") << QStringLiteral("ｱ~.");
    // Only the escape byte is replaced. The "$Z" after it is kept as text, since the sequence
    // names no known set.
    QTest::newRow("ISO-2022-JP unknown escape marked, no control left")
        << QByteArray("a\x1b$Zb") << QByteArray("iso-2022-jp") << QStringLiteral("a\uFFFD$Zb");
    // The shifted run "+AD4" is U+003E. A "-" that ends such a run is swallowed, while a space
    // that ends it is kept, hence "> b" but "b>c". "~" and "\" stand for themselves although
    // strict UTF-7 does not allow them bare.
    QTest::newRow("UTF-7 with characters RFC 2152 leaves out")
        << QByteArray("a +AD4 b+AD4-c ~ \\ +ZeVnLIqe-") << QByteArray("unicode-1-1-utf-7")
        << QStringLiteral("a > b>c ~ \\ 日本語");
    QTest::newRow("windows-31j: NEC row 13 and hiragana")
        << QByteArray("\x87\x40\x82\xa0") << QByteArray("windows-31j") << QStringLiteral("①あ");
    QTest::newRow("x-sjis") << QByteArray("\x82\xa0") << QByteArray("x-sjis")
                            << QStringLiteral("あ");
    QTest::newRow("cp936") << QByteArray("\xc4\xe3\xba\xc3") << QByteArray("cp936")
                           << QStringLiteral("你好");
    // 0x80 is a single byte here, the euro sign; taken as the first half of a pair it would also
    // spoil the character after it.
    QTest::newRow("x-gbk, euro sign of GBK")
        << QByteArray("\x80\xc4\xe3") << QByteArray("x-gbk") << QStringLiteral("€你");
    // The second syllable is 81 41. Plain EUC-KR has no lead byte 0x81, so the label has to be
    // widened to windows-949 for it to be read.
    QTest::newRow("ks_c_5601-1987 as windows-949, with a UHC-only syllable")
        << QByteArray("\xb0\xa1\x81\x41") << QByteArray("ks_c_5601-1987") << QStringLiteral("가갂");
    // The spaces around the label and its capital letter must not keep it from being recognised.
    QTest::newRow("latin1 as windows-1252")
        << QByteArray("\x93x\x94 \xe9") << QByteArray(" Latin1 ") << QStringLiteral("“x” é");
    // AD A1 is row 13 as well, since 0xAD - 0xA0 = 13.
    QTest::newRow("euc-jp with NEC row 13")
        << QByteArray("\xad\xa1\xa4\xa2") << QByteArray("euc-jp") << QStringLiteral("①あ");
    QTest::newRow("koi8-u with Belarusian ў (KOI8-RU)")
        << QByteArray("\xae\xd0") << QByteArray("koi8-u") << QStringLiteral("ўп");
    // An unknown label must not lose the text: the bytes are read as if nothing had been declared.
    QTest::newRow("a label iconv does not know: the fallbacks")
        << QByteArray("\xe4\xbd\xa0") << QByteArray("x-no-such") << QStringLiteral("你");
}

void test_mime::charsets()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, declared);
    QFETCH(QString, text);
    QCOMPARE(
        QString::fromStdString(text_to_utf8(bytes.toStdString(), declared.toStdString())), text);
}

void test_mime::html_bodies_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("served");
    // End tags are added from the innermost element outwards, and bare attribute values come back
    // in quotes.
    QTest::newRow("open elements closed")
        << QByteArray("<p>one<b>bold<font color=red face=Arial>f<table border=1><tr><td>c")
        << "<p>one<b>bold<font color=\"red\" face=\"Arial\">f<table border=\"1\"><tr><td>c</td>"
           "</tr></table></font></b></p>";
    // An end tag with no open element to match is dropped. </i> also closes the <b> opened inside
    // it, so the later </b> finds nothing left to close.
    QTest::newRow("stray end tags and overlapping ones")
        << QByteArray("</b>a<i>b<b>c</i>d</b></p>") << "a<i>b<b>c</b></i>d";
    // The title, style and script go together with their text. The <body> tag is dropped as well,
    // with its colour, but what it holds stays.
    QTest::newRow("what restyles the display dropped with its content") << QByteArray(
        "<html><head><title>T</title><style>body{color:red}</style>"
        "<base href=\"http://x/\"><meta charset=gbk><link rel=stylesheet "
        "href=\"http://x/s.css\"></head><body bgcolor=red><p>kept</p>"
        "<script>x()</script></body></html>") << "<p>kept</p>";
    // The form is unwrapped, so its "f" remains, whereas the controls and the frame go with the
    // text inside them.
    QTest::newRow("frames, objects and form controls dropped, the form's text kept") << QByteArray(
        "<iframe src=\"http://x\">i</iframe><object data=x>o</object><embed "
        "src=x><form action=http://x>f<input value=v><textarea>t</textarea>"
        "<select><option>o</select><button>b</button></form>") << "f";
    // A harmless style is kept and one with url() is dropped whole. A link with a scheme not
    // allowed loses its href but keeps its element and text, so the reader still sees the words.
    QTest::newRow("handlers, unsafe styles and links dropped")
        << QByteArray("<p onclick=\"x()\" style=\"color:red\">a</p><div style=\"background:"
                      "url(file:///etc/passwd)\">b</div><a href=\"javascript:alert(1)\">j</a>"
                      "<a href=\"file:///etc\">f</a><a href=\"https://e.com/?a=1&amp;b=2\" "
                      "onmouseover=x()>h</a><a href=\"mailto:a@b.c\">m</a>")
        << "<p style=\"color:red\">a</p><div>b</div><a>j</a><a>f</a>"
           "<a href=\"https://e.com/?a=1&amp;b=2\">h</a><a href=\"mailto:a@b.c\">m</a>";
    // In order: the alt text; the stock word, as there is no alt; nothing, as the alt is empty;
    // "d"; the stock word again; and an alt whose special characters are escaped.
    QTest::newRow("pictures not of the mail's own parts as their alt text")
        << QByteArray("<img src=\"http://t/x.png\" alt=\"logo\"><img src=http://t/y.png>"
                      "<img src=\"\" alt=\"\"><img src=\"data:image/png;base64,AAAA\" alt=d>"
                      "<img src=\"file:///dev/zero\"><img src=\"x.png\" alt=\"<&>\">")
        << QStringLiteral("logo[图片]d[图片]&lt;&amp;&gt;");
    // The part's name is replaced by a number, here 0 for the first picture. Of the attributes the
    // width stays, while alt and onload go.
    QTest::newRow("a cid: picture as a placeholder")
        << QByteArray("<img src=\"cid:logo@x\" width=10 alt=L onload=x()>")
        << "<img src=\"cid:0\" width=\"10\">";
    // A numeric reference becomes its character, but &nbsp; stays an entity, as a bare no-break
    // space would be hard to tell from a space.
    QTest::newRow("text as UTF-8, entities and no-break spaces kept")
        << QByteArray("&lt;tag&gt; &amp; \xe4\xbd\xa0\xe5\xa5\xbd&nbsp;&#20320; \"q\"")
        << QStringLiteral("&lt;tag&gt; &amp; 你好&nbsp;你 &quot;q&quot;");
    // The bytes are UTF-8 by the time balanced_html sees them, so obeying the <meta> would decode
    // them a second time and garble them.
    QTest::newRow("a <meta> naming another charset changes nothing")
        << QByteArray("<meta charset=windows-1251><p>\xd0\x9f\xd1\x80\xd0\xb8</p>")
        << QStringLiteral("<p>При</p>");
    // An element that is not served loses its tags and keeps its content. The class attribute, the
    // empty shape and the comment leave nothing behind.
    QTest::newRow("unknown and prefixed elements unwrapped")
        << QByteArray("<p class=MsoNormal>text<o:p>&nbsp;</o:p></p><section>s</section>"
                      "<v:shape><v:imagedata src=\"http://x\"/></v:shape><!-- c -->")
        << "<p>text&nbsp;</p>s";
    QTest::newRow("empty document") << QByteArray("") << "";
    // Nesting stops at 64 levels: deeper elements are left out with both of their tags, and the
    // text keeps its place. "after" stands outside all of them, so the end tags must still have
    // been paired rightly.
    QTest::newRow("1000 nested <div>: the innermost text and what follows kept")
        << QByteArray("<div>").repeated(1000) + "deep" + QByteArray("</div>").repeated(1000)
            + "after"
        << QString("<div>").repeated(64) + "deep" + QString("</div>").repeated(64) + "after";
}

void test_mime::html_bodies()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, served);
    // One MiB of room is far more than these rows need, so nothing is cut and only the rewriting
    // is tested.
    QCOMPARE(QString::fromStdString(balanced_html(html.toStdString(), 1 << 20).html), served);
}

namespace {
// Whether every element the HTML opens it closes, in order.
bool balanced(const std::string &html)
{
    // Matches lower-case names only and takes a tag to end at the first ">", which suits output
    // that escapes ">" within attribute values. It is not meant for arbitrary HTML.
    const QRegularExpression tag("<(/?)([a-z0-9]+)[^>]*>");
    // The open elements, innermost last. For "<a><b></a>" the end tag a meets b on top, so the
    // result is false.
    QStringList open;
    for (auto match = tag.globalMatch(QString::fromStdString(html)); match.hasNext();) {
        const auto m = match.next();
        const QString name = m.captured(2);
        // These three have no end tag, so putting them on the stack would make good HTML look
        // unbalanced.
        if (name == "br" || name == "hr" || name == "img")
            continue;
        if (m.captured(1).isEmpty())
            open << name;
        else if (open.isEmpty() || open.takeLast() != name)
            return false;
    }
    // Elements still open at the end count as unbalanced too.
    return open.isEmpty();
}
} // namespace

void test_mime::balanced_in_any_room_data()
{
    QTest::addColumn<QByteArray>("html");
    // Cells and tables are left open and the whole is repeated, so each copy nests in the one
    // before and a cut can fall at many depths.
    QTest::newRow("nested tables and fonts")
        << QByteArray("<table><tr><td><font color=red><b>cell one</b> and more text</font>"
                      "<table><tr><td>inner &amp; cell</td></tr></table></td><td>two")
               .repeated(3);
    // The alt text is longer than several of the rooms tried, so neither a picture nor the text in
    // its place may be taken as fitting without being counted.
    QTest::newRow("a cid: picture with a long alt")
        << QByteArray("<p>before <img src=cid:a alt=\"") + QByteArray(300, 'x') + "\"> after</p>";
    // Gives cuts the chance to fall inside an entity or between the bytes of a character.
    QTest::newRow("entities and multi-byte text")
        << QByteArray("<p>&lt;&amp;&gt;\xe4\xbd\xa0\xe5\xa5\xbd&nbsp;\"\"</p>").repeated(20);
    // Far past the depth limit, and the start and end tags alone are far larger than the small
    // rooms.
    QTest::newRow("10000 nested elements")
        << QByteArray("<b><i>").repeated(5000) + "deep" + QByteArray("</i></b>").repeated(5000);
}

// Whatever the room, the HTML fits it and stays balanced.
void test_mime::balanced_in_any_room()
{
    QFETCH(QByteArray, html);
    // Zero is included: the result then has to be empty, and not even an end tag may be written.
    // The last room is larger than most of these inputs need.
    for (const std::size_t room : { 0, 5, 17, 40, 64, 100, 333, 1000, 100000 }) {
        const html_reading read = balanced_html(html.toStdString(), room);
        // Measured as the JSON reply will carry it, where a quote or a line break takes two bytes,
        // not by the length of the string.
        QVERIFY2(dumped_bytes(read.html) <= room, qPrintable(QString::number(room)));
        QVERIFY2(read.size <= room, qPrintable(QString::number(room)));
        QVERIFY2(balanced(read.html), read.html.c_str());
        // A character cut in half would turn into U+FFFD on the way through QString and come back
        // different.
        QCOMPARE(QString::fromStdString(read.html).toStdString(), read.html); // whole characters
    }
}

void test_mime::address_lists_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("read");
    // The raw list also names the row, so a failure shows its input at once. The expected text is
    // read as UTF-8 because one of them is Chinese.
    const auto row = [](const char *raw, const char *read) {
        QTest::newRow(raw) << QByteArray(raw) << QString::fromUtf8(read);
    };
    // Plain lists come back as they came, case and all, with ", " between mailboxes.
    row("news@example.org", "news@example.org");
    row("Bench Shop <news@example.org>", "Bench Shop <news@example.org>");
    row("O'Neil <X.y@Example.ORG>", "O'Neil <X.y@Example.ORG>");
    row("a_b+c-d@x-y.example, J Smith <a@x>", "a_b+c-d@x-y.example, J Smith <a@x>");
    // The space after the comma is added, although nothing else in the list changes.
    row("a@b.co,Shop <c@d.e>", "a@b.co, Shop <c@d.e>");
    row("a b <c@d.e>, f g <h@i.j>, k@l.m", "a b <c@d.e>, f g <h@i.j>, k@l.m");
    // Near them, what only a parser gives: quotes added, spaces and stray commas dropped, a
    // bracket closed, a domain's final dot dropped, a list it cannot read kept as its text.
    row("John.Smith <A@B.C>", "\"John.Smith\" <A@B.C>");
    row("Bench Shop  <a@b.co>", "Bench Shop <a@b.co>");
    row("Shop<a@b.co>", "Shop <a@b.co>");
    row("a@b.co ,b@c.d", "a@b.co, b@c.d");
    row("a@b.co,  b@c.d", "a@b.co, b@c.d");
    row("a@b.co,", "a@b.co");
    row("Bench Shop <a@b.co", "Bench Shop <a@b.co>");
    // Only the dot at the very end of the domain is taken off; the next two rows have doubled dots
    // inside an address, which are treated otherwise.
    row("bob <a@x.>", "bob <a@x>");
    row("A <a..b@x.org>", "A <a..b@x.org>");
    // The second mailbox cannot be read, but the first can and is kept alone; a single sender that
    // cannot be read, as in the row before, stays as its text instead.
    row("news@example.org,A <a@x..org>", "news@example.org");
    // The fold inside the name becomes a single space.
    row("Bench\r\n Shop <a@b.co>", "Bench Shop <a@b.co>");
    row("=?UTF-8?B?5byg5LiJ?= <z@example.com>", "张三 <z@example.com>");
}

// The sender as read, beside To, whichever way it is read.
void test_mime::address_lists()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, read);
    const parsed_mail mail = read_mail(
        ("From: " + raw + "\r\nTo: b@lapse.test\r\nSubject: s\r\n\r\nbody\r\n").toStdString(),
        keeping_none, {});
    // On failure QVERIFY returns from the slot, so the next line never reads an empty optional.
    QVERIFY(mail.from);
    QCOMPARE(QString::fromStdString(*mail.from), read);
}

// Every budget counts HTML by dumped_bytes: a count below the dump's would let a reply past its
// limit. Each escaped byte at each place in texts of ASCII and of two-byte characters, across the
// eight-byte steps the count takes.
void test_mime::dumped_bytes_as_the_dump_counts_them()
{
    // The two fills give texts of one-byte and two-byte characters, up to 47 bytes long. Of the
    // specials, space and 0x7f are controls for the opposite mistake: they are not escaped and
    // must count as one byte.
    for (const std::string fill : { "a", "\xc3\xa9" })
        for (const char special : { '"', '\\', '\n', '\t', '\x01', '\x1f', ' ', '\x7f' })
            for (std::size_t length = 1; length <= 24; ++length)
                for (std::size_t at = 0; at < length; ++at) {
                    std::string text;
                    for (std::size_t i = 0; i < length; ++i)
                        text += i == at ? std::string(1, special) : fill;
                    // The dump puts quotes around the string, hence the 2 taken off. For two é
                    // with a line feed between them both sides are 2 + 2 + 2 = 6, the line feed
                    // being written as a backslash and an n.
                    QCOMPARE(dumped_bytes(text), json_text(nlohmann::json(text)).size() - 2);
                }
}

void test_mime::unread_header_fields_change_nothing_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("without_them");
    // Begins with the blank line that ends the header block, so header fields can be joined
    // directly in front of it.
    const QByteArray body = "\r\n<p>caf\xc3\xa9</p>\r\n";
    // The capitals, the space before the colon and the folded parameter are all meant: a filter
    // that compared names strictly would drop this field, and with it the HTML type and the
    // charset.
    const QByteArray fields = "Subject: hello\r\nMIME-Version: 1.0\r\n"
                              "CONTENT-TYPE : text/html;\r\n charset=utf-8\r\n";
    const QByteArray read = head + fields + body;
    const QByteArray received = "Received: from a.example (a.example [192.0.2.1])\r\n\tby "
                                "mx.lapse.test; Mon, 7 Dec 2026 09:30:00 +0000\r\n";
    // Its last line looks like a Subject field but begins with spaces, so it continues the
    // signature. Taken for a field, it would replace or rival the real subject.
    const QByteArray dkim = "DKIM-Signature: v=1; a=rsa-sha256;\r\n  b=Zm9vYmFy\r\n  "
                            "Subject: not the subject\r\n";
    QTest::newRow("folded fields first") << received + dkim + read << read;
    QTest::newRow("folded fields between those read") << head + "Subject: hello\r\n" + received
            + "MIME-Version: 1.0\r\n" + dkim + "CONTENT-TYPE : text/html;\r\n charset=utf-8\r\n"
            + body << read;
    // The text before the blank line is the whole header block with its last line break, so the
    // extra fields become the last ones in it.
    QTest::newRow("folded fields last")
        << read.left(read.indexOf(body)) + dkim + received + body << read;
}

// Fields that reading never asks for are left out before GMime builds the message; what is
// served stays what it was, and a field folded under them goes with them.
void test_mime::unread_header_fields_change_nothing()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, without_them);
    const QStringList served = fields_of(read_mail(message.toStdString(), keeping_none, {}));
    QCOMPARE(served, fields_of(read_mail(without_them.toStdString(), keeping_none, {})));
    // Two readings could agree and both be wrong. This shows that the type and the charset really
    // were read: the body is HTML and the é came out whole.
    QVERIFY2(served.at(1).contains(QStringLiteral("<p>café</p>")), qPrintable(served.at(1)));
}

void test_mime::plain_links_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    // Puts href and text in as they are, so rows have to pass both already escaped.
    const auto a = [](const QString &href, const QString &text) {
        return "<a href=\"" + href + "\">" + text + "</a>";
    };
    QTest::newRow("sentence punctuation left out")
        << "see https://example.com/a. Or http://x.org/b, then"
        << "see " + a("https://example.com/a", "https://example.com/a") + ". Or "
            + a("http://x.org/b", "http://x.org/b") + ", then";
    // The URL ends in "))" as written. The first bracket closes the one inside the URL and belongs
    // to it; the second closes the sentence's own and stays outside.
    QTest::newRow("brackets the URL opened kept, others left out")
        << "(https://en.wikipedia.org/wiki/A_(b)) [http://x.org/c]"
        << "(" + a("https://en.wikipedia.org/wiki/A_(b)", "https://en.wikipedia.org/wiki/A_(b)")
            + ") [" + a("http://x.org/c", "http://x.org/c") + "]";
    // "<" ends the URL, so "<2>" follows the link as escaped text.
    QTest::newRow("query escaped in href and text")
        << "https://e.com/?a=1&b=<2>"
        << a("https://e.com/?a=1&amp;b=", "https://e.com/?a=1&amp;b=") + "&lt;2&gt;";
    // A domain needs a dot with something after it: "a@b" has none and "x@y." nothing behind it.
    // The Chinese full stop ends the first address.
    QTest::newRow("mail addresses, not bare names")
        << QStringLiteral("写信给 me.too+x@mail.example.com。 a@b x@y.")
        << QStringLiteral("写信给 ")
            + a("mailto:me.too+x@mail.example.com", "me.too+x@mail.example.com")
            + QStringLiteral("。 a@b x@y.");
    QTest::newRow("a scheme alone or inside a word is no link") << "http:// xhttp://a.b ftp://a.b"
                                                                << "http:// xhttp://a.b ftp://a.b";
    // The scheme is added to the href only; the reader sees the address as it was typed.
    QTest::newRow("www. host linked over https, its path and query kept")
        << "see www.example.com/help?a=1."
        << "see " + a("https://www.example.com/help?a=1", "www.example.com/help?a=1") + ".";
    // The port is part of the link, the closing brackets are not, and the capitals of the host are
    // kept in both places.
    QTest::newRow("www. host in brackets, with a port")
        << "(www.example.com:8080/x) [WWW.Example.ORG]"
        << "(" + a("https://www.example.com:8080/x", "www.example.com:8080/x") + ") ["
            + a("https://WWW.Example.ORG", "WWW.Example.ORG") + "]";
    QTest::newRow("www. among Chinese text") << QStringLiteral("请访问 www.example.cn，或写信")
                                             << QStringLiteral("请访问 ")
            + a("https://www.example.cn", "www.example.cn") + QStringLiteral("，或写信");
    QTest::newRow("www. inside a word, alone or without a host: no link")
        << "awww.example.com a/www.example.com www. www.com www..com www.-"
        << "awww.example.com a/www.example.com www. www.com www..com www.-";
    QTest::newRow("an IDN host in its ASCII form")
        << "www.xn--fsqu00a.xn--0zwm56d/x"
        << a("https://www.xn--fsqu00a.xn--0zwm56d/x", "www.xn--fsqu00a.xn--0zwm56d/x");
    // The scheme is written in lower case in the href but shown as typed. Without a whole address
    // behind it, "mailto:" stays plain text.
    QTest::newRow("mailto: inside its link")
        << QStringLiteral("写信到 mailto:help@example.com。 MAILTO:x@y.zz mailto:nobody")
        << QStringLiteral("写信到 ") + a("mailto:help@example.com", "mailto:help@example.com")
            + QStringLiteral("。 ") + a("mailto:x@y.zz", "MAILTO:x@y.zz") + " mailto:nobody";
    // The comma right after the URL is a Chinese one and no part of it, though no space separates
    // them.
    QTest::newRow("URL ends at Chinese punctuation, spacing kept around it")
        << QStringLiteral("  网址：https://example.com/x，谢谢")
        << QStringLiteral("&nbsp;&nbsp;网址：")
            + a("https://example.com/x", "https://example.com/x") + QStringLiteral("，谢谢");
}

void test_mime::plain_links()
{
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(QString::fromStdString(plain_to_html(text.toStdString(), 1 << 20).html), html);
}

namespace {
// A 1x1 GIF, written by hand from the GIF89a layout.
const QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                     ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    35);
// 22 characters of prefix and 48 of base64 for the 35 bytes, so 70 in all.
const QString gif_uri = "data:image/gif;base64," + gif.toBase64();

// Builds an HTML part followed by one picture part, whose file name is always logo.gif. The
// declared type, the bytes and the Content-ID can each be set wrong on their own. The ID carries
// its angle brackets here, while a cid: link normally names it without them.
QByteArray related(const QByteArray &html, const QByteArray &picture_type,
    const QByteArray &picture, const QByteArray &content_id = "<logo@x>")
{
    return plain("pic", "multipart/related; boundary=r",
        "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--r\r\nContent-Type: "
            + picture_type + "; name=logo.gif\r\nContent-ID: " + content_id
            + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + picture.toBase64()
            + "\r\n--r--\r\n");
}
} // namespace

void test_mime::pictures_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<ulong>("body_bytes");
    QTest::addColumn<QString>("body");
    // A ulong like the column it fills, since Qt Test checks that the type of each value matches
    // its column.
    const ulong budget = 1 << 20;
    const QString html = "<p>hi <img src=\"";
    // The part is declared as image/jpeg, but the URI says image/gif, as its bytes do.
    QTest::newRow("a cid: picture inline, its type from its bytes")
        << related("<p>hi <img src=\"cid:logo@x\" alt=logo></p>", "image/jpeg", gif) << budget
        << html + gif_uri + "\"></p>";
    // The scheme matches in any case, the brackets are ignored, and one part can serve several
    // places. Used inline, it is not listed as an attachment too.
    QTest::newRow("a cid: in angle brackets, the same picture twice")
        << related("<img src=\"CID:<logo@x>\"><img src=cid:logo@x>", "image/gif", gif) << budget
        << "<img src=\"" + gif_uri + "\"><img src=\"" + gif_uri + "\">";
    // The declared type does not help when the bytes are no known picture. The place shows the alt
    // text and the part is listed, so it does not vanish: "not a picture" is 13 bytes.
    QTest::newRow("no picture by its bytes: alt text, and named")
        << related("<p>hi <img src=\"cid:logo@x\" alt=logo></p>", "image/png", "not a picture")
        << budget
        << QStringLiteral("<p>hi logo</p><br><div "
                          "style=\"margin-left:2em\">附件：logo.gif（image/png，13 字节）</div>");
    // Just 35 bytes over the limit, which is why the size shown still rounds to 512.0 KiB. The
    // start is a genuine GIF, so the size alone decides.
    QTest::newRow("a picture over 512 KiB: named")
        << related("<img src=\"cid:logo@x\">", "image/gif", gif + QByteArray(512 << 10, 'x'))
        << budget
        << QStringLiteral("[图片]<br><div "
                          "style=\"margin-left:2em\">附件：logo.gif（image/gif，512.0 KiB）</div>");
    // A picture the first row serves inline has to give way when the budget is small; the text and
    // the line naming the file remain.
    QTest::newRow("past the body budget: named")
        << related("<p>hi <img src=\"cid:logo@x\" alt=logo></p>", "image/gif", gif) << ulong(169)
        << QStringLiteral("<p>hi logo</p><br><div "
                          "style=\"margin-left:2em\">附件：logo.gif（image/gif，35 字节）</div>");
    // Without this line the reader would not learn that the mail carried the picture.
    QTest::newRow("a picture no cid: names: named")
        << related("<p>hi</p>", "image/gif", gif) << budget
        << QStringLiteral("<p>hi</p><br><div "
                          "style=\"margin-left:2em\">附件：logo.gif（image/gif，35 字节）</div>");
    // The Content-ID equals the remote address letter for letter, yet only a cid: link may refer
    // to a part.
    QTest::newRow("a remote picture is never a part's")
        << related("<img src=\"http://x/logo.gif\" alt=remote>", "image/gif", gif,
               "<http://x/logo.gif>")
        << budget
        << QStringLiteral("remote<br><div style=\"margin-left:2em\">附件：logo.gif（image/gif，35 "
                          "字节）</div>");
}

void test_mime::pictures()
{
    QFETCH(QByteArray, message);
    QFETCH(ulong, body_bytes);
    QFETCH(QString, body);
    reply_limits served;
    served.body_bytes = body_bytes;
    const parsed_mail mail = read_mail(message.toStdString(), keeping_none, served);
    QCOMPARE(QString::fromStdString(mail.body.value_or("")), body);
}

// A mailbox of newsletters whose pictures are each as large as one may be: the fetch reply stays
// within its budget, the newest mails whole with their pictures, the newest saying how many older
// ones were left out.
void test_mime::newsletters_with_pictures_fit_the_reply()
{
    running_service s;
    const auto client = s.client();
    client->apply("alice");
    // The eight signature bytes mark the data as PNG, which is what the URI is expected to say;
    // the rest need not be a valid picture.
    QByteArray picture("\x89PNG\r\n\x1a\n", 8);
    // Stops at 512000 bytes, below the 512 KiB above which a picture is only named. The product
    // wraps around in 32 bits, as unsigned arithmetic is defined to do, and its top byte is taken.
    for (std::uint32_t i = 0; picture.size() < (500 << 10); ++i) // bytes that do not compress
        picture += static_cast<char>((i * 2654435761u) >> 24);
    // Each picture is about 683 thousand characters in base64, so twelve make over 8 million, more
    // than the reply is expected to hold.
    for (int i = 0; i < 12; ++i)
        QCOMPARE(send_over_smtp(s.service.smtp_port(), "alice@lapse.test",
                     related("<p>news " + QByteArray::number(i) + "</p><img src=\"cid:logo@x\">",
                         "image/png", picture)
                         .toStdString()),
            250);
    const json fetched = client->fetch("alice@lapse.test");
    // Measures the whole reply as text, with the other fields and the punctuation around the
    // mails.
    QVERIFY(fetched.dump().size() <= reply_limits {}.reply_bytes);
    const json &data = fetched["data"];
    // Fewer than twelve shows that the limit took effect, at least four that the room was used.
    QVERIFY(data.size() >= 4 && data.size() < 12);
    const std::string uri = "data:image/png;base64,";
    for (const json &mail : data) { // each picture whole: never cut inside its data: URI
        const std::string body = mail["body"];
        const std::size_t at = body.find(uri);
        QVERIFY(at != std::string::npos);
        // The data ends at the quote that closes the src attribute. Decoding it again and
        // comparing it with the picture shows up any cut or altered byte.
        const std::size_t from = at + uri.size(), end = body.find('"', from);
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(body.substr(from, end - from))),
            picture);
    }
    // The newest mail is last in the list. Mails are numbered from 0, so the twelfth is "news 11".
    const std::string newest = data.back()["body"];
    QVERIFY(newest.find("<p>news 11</p>") != std::string::npos);
    // The number named has to agree with the list: with 5 mails returned the note must speak of 7.
    QVERIFY(newest.find("较早的 " + std::to_string(12 - data.size()) + " 封邮件未显示")
        != std::string::npos);
}

void test_mime::bounded_reading_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("cut"); // whether the note says that text was left out
    const int ten_mb = 10 << 20;
    // Each tab grows into several &nbsp; entities, so the output would be many times the input if
    // it were built before being cut.
    QTest::newRow("10 MB of tabs") << plain("tabs", "text/plain", QByteArray(ten_mb, '\t')) << true;
    // Every "<" that is text has to be escaped, which makes four bytes of one.
    QTest::newRow("10 MB of '<' in HTML")
        << plain("lt", "text/html", QByteArray(ten_mb, '<')) << true;
    // One level is about 22000 bytes of text within elements never closed. Sixty of them nest and
    // exceed 1 MiB, so the cut falls deep inside and many end tags still have to fit behind it.
    const QByteArray cell
        = "<table><tr><td><font color=red>" + QByteArray("cell &amp; ").repeated(2000);
    QTest::newRow("nested tables, cut inside them")
        << plain("tables", "text/html", cell.repeated(60)) << true;
    // No part is large by itself; the budget is exceeded only when they are counted together.
    QTest::newRow("many parts of tabs, one budget for all") << plain("parts",
        "multipart/mixed; boundary=p",
        QByteArray("--p\r\nContent-Type: text/plain\r\n\r\n" + QByteArray(1000, '\t') + "\r\n")
                .repeated(5000)
            + "--p--\r\n") << true;
    // The names alone are 900 times 1200 bytes, over 1 MiB. No text is lost here, only lines for
    // attachments, so the note about omitted text must not appear.
    QTest::newRow("hundreds of attachments, counted past the budget") << plain("files",
        "multipart/mixed; boundary=p",
        "--p\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
            + ("--p\r\nContent-Type: application/pdf; name=" + QByteArray(1200, 'a')
                + ".pdf\r\n\r\nx\r\n")
                  .repeated(900)
            + "--p--\r\n") << false;
}

// A message of any size is served within the body budget, balanced, the cut said; and a small
// budget holds as well as the default one.
void test_mime::bounded_reading()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, cut);
    // The first is large enough for whole mails, the second so small that the note and the end
    // tags take a notable share of it.
    for (const std::size_t body_bytes : { std::size_t(1) << 20, std::size_t(5000) }) {
        reply_limits served;
        served.body_bytes = body_bytes;
        // Attachments are kept here, unlike in the tests that pass keeping_none, so a link to a
        // kept file has to fit the budget too.
        const std::string body = read_mail(message.toStdString(), {}, served).body.value_or("");
        QVERIFY2(dumped_bytes(body) <= body_bytes, qPrintable(QString::number(dumped_bytes(body))));
        QVERIFY(dumped_bytes(body) > body_bytes / 2); // the budget is used, not wasted
        QVERIFY(balanced(body));
        // Checked both ways: the note must be there when text was cut and must not be there
        // otherwise.
        QCOMPARE(body.find("……（此邮件过长，已省略后面约 ") != std::string::npos, cut);
    }
}

void test_mime::nul_bytes_read_in_linear_time_data()
{
    QTest::addColumn<bool>("in_subject");
    QTest::newRow("1 MiB of NULs in the subject") << true;
    QTest::newRow("1 MiB of NULs in the body") << false;
}

// Read as fast as the same mail of 'a' within a generous factor: NULs become U+FFFD, three bytes
// each, but are mended in one pass.
void test_mime::nul_bytes_read_in_linear_time()
{
    QFETCH(bool, in_subject);
    // Builds and reads one mail and returns the seconds taken. -1 stands for a field that is
    // missing or shorter than about 32 KiB, so that a reading which gave up early does not pass
    // for a fast one.
    const auto seconds = [&](char fill) {
        const QByteArray mib(1 << 20, fill);
        const QByteArray message
            = head + "Subject: " + (in_subject ? mib : "s") + "\r\n\r\n" + (in_subject ? "x" : mib);
        // Started after the message is built, so only the reading, with its conversion to
        // std::string, is timed.
        QElapsedTimer timer;
        timer.start();
        const parsed_mail mail = read_mail(message.toStdString(), {}, {});
        const std::optional<std::string> &filled = in_subject ? mail.subject : mail.body;
        return filled && filled->size() > (32 << 10) ? timer.nsecsElapsed() / 1e9 : -1.0;
    };
    const double nul = seconds('\0'), a = seconds('a');
    // Has to come before the comparison, where a -1 for the NULs would look like a very good time.
    QVERIFY(nul >= 0 && a >= 0);
    // Measured against the same size on the same machine, so slow hardware does not matter. The
    // factor leaves room for three times the output, but not for a cost that grows with the square
    // of the length.
    QVERIFY2(nul <= 20 * a, qPrintable(QString("%1 s against %2 s").arg(nul).arg(a)));
}

void test_mime::parts_past_the_limit_cut_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("mime_parts");
    QTest::addColumn<int>("shown"); // text parts shown, "part 1." on
    // Numbers its parts from 1 and ends with the closing boundary line. The full stop after the
    // number keeps "part 1." from being found in "part 10.".
    const auto parts = [](int count, const QByteArray &boundary) {
        QByteArray body;
        for (int i = 1; i <= count; ++i)
            body += "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\npart "
                + QByteArray::number(i) + ".\r\n";
        return body + "--" + boundary + "--\r\n";
    };
    const QByteArray mixed = "multipart/mixed; boundary=";
    // The multipart itself is counted, so the 999 texts expected are one fewer than the limit. The
    // same holds for 10 and 9 in the next row.
    QTest::newRow("20000 parts, the default limit")
        << plain("many", mixed + "p", parts(20000, "p")) << int(read_limits {}.mime_parts) << 999;
    QTest::newRow("20000 parts, 10 read")
        << plain("many", mixed + "p", parts(20000, "p")) << 10 << 9;
    // Spaces and tabs after a boundary on its line are allowed and must not hide it; otherwise the
    // count would miss every part. The closing line is left as it was.
    QTest::newRow("a quoted boundary, space after it on its lines")
        << plain("many", mixed + "\"a b\"", parts(50, "a b").replace("a b\r\n", "a b \t\r\n")) << 10
        << 9;
    // The top part, the alternative, its three texts and the forwarded message make six, so the
    // fifty texts inside that message lie past the limit. As shown is 0, "part 1." may not appear
    // at all.
    QTest::newRow("parts nested in an alternative and a forwarded message") << plain("nested",
        mixed + "o",
        "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n" + parts(3, "i")
            + "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n"
              "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
            + parts(50, "m") + "--o--\r\n") << 6 << 0;
}

// At most mime_parts parts are read, the top one counted: those after them are cut off before
// GMime builds them, and the note says that the mail was cut.
void test_mime::parts_past_the_limit_cut()
{
    QFETCH(QByteArray, message);
    QFETCH(int, mime_parts);
    QFETCH(int, shown);
    read_limits limits;
    limits.mime_parts = mime_parts;
    const QString body
        = QString::fromStdString(read_mail(message.toStdString(), limits, {}).body.value_or(""));
    // Goes one past the last text expected, so it also proves that the first text over the limit
    // is missing.
    for (int i = 1; i <= shown + 1; ++i)
        QCOMPARE(body.contains("part " + QString::number(i) + "."), i <= shown);
    // Holds for the nested row too, where the loop above looks for a single text.
    QVERIFY(body.count(QRegularExpression("part \\d+\\.")) <= mime_parts);
    QVERIFY2(body.contains(QStringLiteral("……（此邮件过长，已省略后面约 ")),
        qPrintable(body.right(300)));
}

void test_mime::unclosed_encoded_words_read_in_linear_time_data()
{
    QTest::addColumn<QByteArray>("message"); // {fill} stands for the header's 1 MiB
    const QByteArray mixed = "multipart/mixed; boundary=p";
    QTest::newRow("in the subject") << head + "Subject: {fill}\r\n\r\nbody\r\n";
    // The type itself is unreadable, yet the body must still be served, as the test takes a
    // missing body for a failure.
    QTest::newRow("in the Content-Type") << plain("s", "{fill}", "body\r\n");
    QTest::newRow("in a part's Content-Type parameter") << plain(
        "s", mixed, "--p\r\nContent-Type: text/plain; name=\"{fill}\"\r\n\r\nbody\r\n--p--\r\n");
    // The part has no Content-Type, so it is text by default and its content is the body.
    QTest::newRow("in a part's Content-Disposition") << plain("s", mixed,
        "--p\r\nContent-Disposition: inline; filename=\"{fill}\"\r\n\r\nbody\r\n--p--\r\n");
}

// "=?x?B?a" over and over: each looks like the start of an encoded word that never ends. Read as
// fast as the same header of 'a' within a generous factor, in the headers GMime decodes itself.
void test_mime::unclosed_encoded_words_read_in_linear_time()
{
    QFETCH(QByteArray, message);
    // Fills both headers to nearly the same length: seven characters repeated 149796 times are
    // 1048572 bytes, four short of 1 MiB.
    const auto seconds = [&](const QByteArray &unit) {
        // Works on a copy because replace changes the array in place, and the placeholder is
        // needed again for the second measurement.
        const std::string filled = QByteArray(message)
                                       .replace("{fill}", unit.repeated((1 << 20) / unit.size()))
                                       .toStdString();
        QElapsedTimer timer;
        timer.start();
        const parsed_mail mail = read_mail(filled, {}, {});
        return mail.body ? timer.nsecsElapsed() / 1e9 : -1.0;
    };
    const double words = seconds("=?x?B?a"), a = seconds("a");
    QVERIFY(words >= 0 && a >= 0);
    // A search for the end of each word that ran through the whole rest of the header would grow
    // with the square of its length and far exceed the factor.
    QVERIFY2(words <= 20 * a, qPrintable(QString("%1 s against %2 s").arg(words).arg(a)));
}

void test_mime::many_header_fields_read_in_bounded_memory_data()
{
    QTest::addColumn<QByteArray>("message"); // {fill} stands for 10 MiB of short fields
    // The fill ends with a line break of its own, so the CRLF after it is the blank line that ends
    // the fields.
    QTest::newRow("in the top header block") << head + "Subject: s\r\n{fill}\r\nbody\r\n";
    QTest::newRow("in a part's") << plain(
        "s", "multipart/mixed; boundary=p", "--p\r\n{fill}\r\nbody\r\n--p--\r\n");
    // The fields belong to the inner message: the outer header block is short, so a limit on that
    // block alone would not hold them.
    QTest::newRow("in a forwarded message's") << plain("s", "message/rfc822", "{fill}\r\nbody\r\n");
    // In a digest a part without a type is a message. The first blank line ends the part's own
    // empty header block, and the fields after it are that message's.
    QTest::newRow("in a digest's message, which declares no type")
        << plain("s", "multipart/digest; boundary=p", "--p\r\n\r\n{fill}\r\nbody\r\n--p--\r\n");
}

namespace {
// Shared by the test, which passes it to a new process, and by main, which looks for it.
const char *const peak_option = "--peak-growth-reading";

// The peak resident memory of this process image, in KiB: unlike getrusage's, which keeps the
// peak of the process that started it, that of the image before an exec.
long peak_kib()
{
    // Linux only: the kernel gives the peak on the line "VmHWM:", in kB. substr(6) skips the
    // label, and stol passes over the blanks before the number and stops at the unit. Without such
    // a line the result is -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Run as `test_mime --peak-growth-reading FILE`: prints by how many KiB the peak resident memory
// grew while the mail in FILE was read.
int print_peak_growth(const char *path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    // Loaded before the first measurement, so the mail's own bytes are not counted as growth.
    const std::string message = file.readAll().toStdString();
    const long before = peak_kib();
    read_mail(message, {}, {});
    // Nothing else may be printed to standard output: the parent process reads all of it as one
    // number.
    std::printf("%ld\n", peak_kib() - before);
    return 0;
}
} // namespace

// GMime keeps some 500 bytes for each field it reads: the peak resident memory grows by a bounded
// multiple of the mail, measured in a process of its own, where no memory that an earlier reading
// freed can be used again.
void test_mime::many_header_fields_read_in_bounded_memory()
{
    QFETCH(QByteArray, message);
    // Each field is five bytes, so 10 MiB hold 2097152 of them. At some 500 bytes apiece, keeping
    // them all would take about 1 GB.
    message.replace("{fill}", QByteArray("X:y\r\n").repeated((10 << 20) / 5));
    // Read here once for its content: the subject and the body behind the fields must survive,
    // which the other process does not report.
    const parsed_mail mail = read_mail(message.toStdString(), {}, {});
    QCOMPARE(QString::fromStdString(mail.subject.value_or("")), "s");
    QVERIFY(mail.body && mail.body->find("body") != std::string::npos);
    QTemporaryFile file;
    // Flushed because another process opens the file by name; bytes still in the buffer would be
    // missing there. The file is removed when the object goes out of scope, after the reader has
    // ended.
    QVERIFY(file.open() && file.write(message) == message.size() && file.flush());
    QProcess reader;
    // Runs this same program again, so that the memory is measured with the same code and
    // libraries.
    reader.start(QCoreApplication::applicationFilePath(), { peak_option, file.fileName() });
    // Fails if the reader takes over a minute, crashes into a nonzero code or could not open the
    // file, for which it returns 1.
    QVERIFY(reader.waitForFinished(60000) && reader.exitCode() == 0);
    // Tells a real number from output that is empty or no number, for which toLong would return 0
    // and look like no growth.
    bool read = false;
    const long growth = reader.readAllStandardOutput().trimmed().toLong(&read);
    QVERIFY(read);
    // The bound is 20 times the 10240 KiB of fields, 204800 KiB or 200 MiB, well below the 1 GB
    // that keeping every field would cost.
    QVERIFY2(growth < 20 * (10 << 10), qPrintable(QString("%1 KiB").arg(growth)));
}

int main(int argc, char *argv[])
{
    // Looked at before Qt Test sees the arguments, as it would refuse an option it does not know.
    // The measuring run also starts no application object and no tests.
    if (argc == 3 && !std::strcmp(argv[1], peak_option))
        return print_peak_growth(argv[2]);
    // Needed before the tests run: they ask it for the program's path and start processes under
    // it.
    QCoreApplication app(argc, argv);
    test_mime tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_mime.moc"
