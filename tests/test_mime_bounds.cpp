// Reading a mail bounded by its work, not its bytes: converters kept, forwarded messages and a
// tag's attributes bounded, with what is read still right; and served names and subjects that
// show their characters as they come, none turning around what follows.
#include "mail/charset.h"
#include "mail/read_mail.h"

#include <QtTest>

#include <libxml/xmlmemory.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {
const QByteArray head = "From: a@example.com\r\nTo: b@lapse.test\r\n";

QString body_of(const parsed_mail &mail)
{
    return QString::fromStdString(mail.body.value_or(""));
}

// libxml2's heap in use and its peak, by allocators that count what they hand out.
struct xml_heap
{
    static inline std::size_t used = 0, peak = 0;

    static void *allocate(std::size_t size)
    {
        auto *block = static_cast<std::size_t *>(std::malloc(size + sizeof(std::max_align_t)));
        if (!block)
            return nullptr;
        *block = size;
        used += size;
        peak = std::max(peak, used);
        return reinterpret_cast<char *>(block) + sizeof(std::max_align_t);
    }
    static std::size_t *block_of(void *p)
    {
        return reinterpret_cast<std::size_t *>(static_cast<char *>(p) - sizeof(std::max_align_t));
    }
    static void release(void *p)
    {
        if (!p)
            return;
        used -= *block_of(p);
        std::free(block_of(p));
    }
    static void *reallocate(void *p, std::size_t size)
    {
        void *moved = allocate(size);
        if (moved && p) {
            std::memcpy(moved, p, std::min(size, *block_of(p)));
            release(p);
        }
        return moved;
    }
    static char *copy(const char *text)
    {
        char *out = static_cast<char *>(allocate(std::strlen(text) + 1));
        return out ? std::strcpy(out, text) : nullptr;
    }
    // The peak of libxml2's heap above what it held before, while the mail was read.
    static std::size_t peak_reading(const QByteArray &message)
    {
        peak = used;
        const std::size_t before = used;
        read_mail(message.toStdString(), {}, {});
        return peak - before;
    }
};

// Whether the process has a file of glibc's charset modules of this name mapped.
bool module_loaded(const QString &file)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/gconv/" + file.toStdString()) != std::string::npos)
            return true;
    return false;
}

struct charset_word
{
    const char *label, *q_bytes, *text, *module; // the module as we read the label
};
// One letter in each of twenty charsets.
const charset_word charset_words[] = {
    { "iso-8859-2", "=B3", "ł", "ISO8859-2.so" },
    { "iso-8859-5", "=B6", "Ж", "ISO8859-5.so" },
    { "koi8-r", "=D6", "ж", "KOI8-R.so" },
    { "windows-1251", "=C6", "Ж", "CP1251.so" },
    { "iso-8859-7", "=EB", "λ", "ISO8859-7.so" },
    { "gb18030", "=D6=D0", "中", "GB18030.so" },
    { "big5", "=A4=A4", "中", "BIG5HKSCS.so" },
    { "shift_jis", "=82=A0", "あ", "CP932.so" },
    { "euc-kr", "=C7=D1", "한", "UHC.so" },
    { "iso-8859-15", "=A4", "€", "ISO8859-15.so" },
    { "iso-8859-3", "=E9", "é", "ISO8859-3.so" },
    { "iso-8859-4", "=E9", "é", "ISO8859-4.so" },
    { "iso-8859-10", "=E9", "é", "ISO8859-10.so" },
    { "iso-8859-13", "=E9", "é", "ISO8859-13.so" },
    { "iso-8859-14", "=E9", "é", "ISO8859-14.so" },
    { "iso-8859-16", "=E9", "é", "ISO8859-16.so" },
    { "windows-1250", "=E9", "é", "CP1250.so" },
    { "koi8-u", "=E9", "И", "KOI8-RU.so" },
    { "ibm866", "=E9", "щ", "IBM866.so" },
    { "windows-1253", "=E9", "ι", "CP1253.so" },
};

// A forwarded message that forwards the next, `levels` deep, each with the subject "level N".
QByteArray forwards(int levels)
{
    QByteArray message = head + "Subject: top\r\n";
    for (int level = 1; level <= levels; ++level)
        message += "Content-Type: message/rfc822\r\n\r\nSubject: level " + QByteArray::number(level)
            + "\r\n";
    return message + "\r\ninnermost text\r\n";
}

// An HTML mail of one paragraph whose tag holds `fill` before its own attributes.
QByteArray tag_mail(const QByteArray &fill)
{
    return head + "Subject: s\r\nContent-Type: text/html\r\n\r\n<p " + fill
        + " align=center style='color: red' ALIGN=left title=\"t\">text</p>\r\n";
}

QByteArray repeated_attributes(const QByteArray &pattern)
{
    QByteArray fill;
    for (int i = 0; fill.size() < (32 << 10); ++i)
        fill += QByteArray(pattern).replace("N", QByteArray::number(i));
    return fill;
}

QByteArray with_attachment(const QByteArray &name)
{
    return head
        + "Subject: s\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n--p\r\n"
          "Content-Type: text/plain\r\n\r\nsee the file\r\n--p\r\n"
          "Content-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename*=utf-8''"
        + name.toPercentEncoding() + "\r\n\r\nbytes\r\n--p--\r\n";
}
} // namespace

class test_mime_bounds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void converters_kept_for_every_charset_data();
    void converters_kept_for_every_charset();
    void forwarded_messages_shown_to_a_depth_data();
    void forwarded_messages_shown_to_a_depth();
    void attributes_of_a_tag_bounded_data();
    void attributes_of_a_tag_bounded();
    void attachment_names_show_their_characters_data();
    void attachment_names_show_their_characters();
    void subjects_reorder_nothing_data();
    void subjects_reorder_nothing();
    void fields_read_as_sent_data();
    void fields_read_as_sent();
};

void test_mime_bounds::initTestCase()
{
    // Before libxml2 is first used, so that every block it holds is counted.
    QCOMPARE(
        xmlMemSetup(xml_heap::release, xml_heap::allocate, xml_heap::reallocate, xml_heap::copy),
        0);
}

// Letters in ten charsets each, as the encoded words of a subject and as the RFC 2231 names of
// attachments, a charset after the other: every one read right, and after the mail each
// charset's module still loaded, held by the converter kept for it, which GMime's conversions
// find too; reading the mail again opens no converter. Each row's charsets are its own, so that
// no row finds the modules of another loaded.
void test_mime_bounds::converters_kept_for_every_charset_data()
{
    QTest::addColumn<bool>("in_subject");
    QTest::addColumn<int>("first"); // of the table's rows
    QTest::newRow("encoded words of a subject") << true << 0;
    QTest::newRow("RFC 2231 names of attachments") << false << 10;
}

void test_mime_bounds::converters_kept_for_every_charset()
{
    QFETCH(bool, in_subject);
    QFETCH(int, first);
    QByteArray words, parts;
    QString text;
    for (int round = 0; round < 50; ++round)
        for (int i = first; i < first + 10; ++i) {
            const charset_word &word = charset_words[i];
            words += QByteArray(" =?") + word.label + "?Q?" + word.q_bytes + "?=";
            parts += "--p\r\nContent-Disposition: attachment; filename*=" + QByteArray(word.label)
                + "''" + QByteArray(word.q_bytes).replace('=', '%') + "\r\n\r\nx\r\n";
            text += QString::fromUtf8(word.text);
        }
    const QByteArray message = in_subject
        ? head + "Subject:" + words + "\r\n\r\nbody\r\n"
        : head + "Subject: s\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n" + parts
            + "--p--\r\n";
    read_limits keeping_none;
    keeping_none.attachment_bytes = 0;
    const auto read_text = [&] {
        const parsed_mail mail = read_mail(message.toStdString(), keeping_none, {});
        if (in_subject)
            return QString::fromStdString(mail.subject.value_or(""));
        const QString body = body_of(mail);
        QString names;
        for (auto match = QRegularExpression("附件：([^（]*)（").globalMatch(body);
             match.hasNext();)
            names += match.next().captured(1);
        return names;
    };
    QCOMPARE(read_text(), text);
    for (int i = first; i < first + 10; ++i)
        QVERIFY2(module_loaded(charset_words[i].module), charset_words[i].module);
    const std::size_t kept = kept_converter_count();
    read_text();
    QCOMPARE(kept_converter_count(), kept);
}

void test_mime_bounds::forwarded_messages_shown_to_a_depth_data()
{
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("shown"); // forwarded messages whose line is shown
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("eight, all shown") << 8 << 8;
    QTest::newRow("nine, the last an attachment") << 9 << 8;
    QTest::newRow("six hundred") << 600 << 8;
}

// Each forwarded message shown under a line that names it down to eight; the one under the
// eighth is an attachment line, and nothing under it is read.
void test_mime_bounds::forwarded_messages_shown_to_a_depth()
{
    QFETCH(int, levels);
    QFETCH(int, shown);
    const QString body = body_of(read_mail(forwards(levels).toStdString(), {}, {}));
    for (int level = 1; level <= std::min(levels, shown + 2); ++level)
        QCOMPARE(body.contains(QStringLiteral("主题「level %1」").arg(level)), level <= shown);
    QCOMPARE(body.contains(QStringLiteral("附件：level %1（message/rfc822").arg(shown + 1)),
        levels > shown);
    QCOMPARE(body.contains("innermost text"), levels <= shown);
}

void test_mime_bounds::attributes_of_a_tag_bounded_data()
{
    QTest::addColumn<QByteArray>("fill"); // 32 KiB of attributes before the tag's own
    QTest::newRow("distinct, unquoted") << repeated_attributes(" aN=x");
    QTest::newRow("distinct, quoted, with '>' in a value") << repeated_attributes(" aN=\"x>y\"");
    QTest::newRow("distinct, without values") << repeated_attributes(" aN");
    QTest::newRow("one name over and over") << repeated_attributes(" a=x");
    QTest::newRow("a kept name over and over") << repeated_attributes(" width=N");
}

// One tag of thousands of attributes: libxml2 holds no more while reading it than while reading
// 32 KiB of text, and the tag keeps what a tag of few attributes keeps, the first of each name.
void test_mime_bounds::attributes_of_a_tag_bounded()
{
    QFETCH(QByteArray, fill);
    const std::size_t text_peak = xml_heap::peak_reading(tag_mail(QByteArray(fill.size(), 'a'))),
                      tag_peak = xml_heap::peak_reading(tag_mail(fill));
    QVERIFY2(tag_peak <= 2 * text_peak,
        qPrintable(QString("%1 bytes against %2").arg(tag_peak).arg(text_peak)));
    const QString body = body_of(read_mail(tag_mail(fill).toStdString(), {}, {}));
    const QString width = fill.startsWith(" width=") ? " width=\"0\"" : "";
    QVERIFY2(body.contains("<p" + width + " align=\"center\" style=\"color: red\">text</p>"),
        qPrintable(body.left(300)));
}

void test_mime_bounds::attachment_names_show_their_characters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("an override that turns the extension around")
        << QString::fromUtf8("invoice\u202efdp.exe") << "invoice[U+202E]fdp.exe";
    QTest::newRow("an isolate left open") << QString::fromUtf8("a\u2067b.txt") << "a[U+2067]b.txt";
    QTest::newRow("an embedding and its end")
        << QString::fromUtf8("\u202bx\u202c.doc") << "[U+202B]x[U+202C].doc";
    QTest::newRow("a right-to-left mark") << QString::fromUtf8("a\u200f.pdf") << "a[U+200F].pdf";
    QTest::newRow("a zero-width space")
        << QString::fromUtf8("pay\u200bslip.pdf") << "pay[U+200B]slip.pdf";
    QTest::newRow("a soft hyphen") << QString::fromUtf8("re\u00adport.pdf") << "re[U+00AD]port.pdf";
    QTest::newRow("a byte-order mark") << QString::fromUtf8("a\ufeffb.txt") << "a[U+FEFF]b.txt";
    QTest::newRow("a tag character") << QString::fromUtf8("a\U000e0041.txt") << "a[U+E0041].txt";
    QTest::newRow("a line separator") << QString::fromUtf8("a\u2028b.txt") << "a[U+2028]b.txt";
    QTest::newRow("Chinese, as it is")
        << QString::fromUtf8("报告.pdf") << QString::fromUtf8("报告.pdf");
    QTest::newRow("Arabic, as it is")
        << QString::fromUtf8("تقرير.pdf") << QString::fromUtf8("تقرير.pdf");
}

// The name in the attachment's line, each hidden or reordering character shown as its code point,
// and none of them raw anywhere in the body, the link's path included; the link under the path
// that the reading is given.
void test_mime_bounds::attachment_names_show_their_characters()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    read_limits linked;
    linked.attachment_path = "/kept/";
    const parsed_mail mail = read_mail(with_attachment(name.toUtf8()).toStdString(), linked, {});
    const QString body = body_of(mail);
    QVERIFY2(body.contains(QRegularExpression("<a href=\"/kept/[0-9a-f]{64}/[^\"]+\">")),
        qPrintable(body));
    QVERIFY2(body.contains("\">" + shown + QStringLiteral("</a>（application/octet-stream，")),
        qPrintable(body));
    if (name != shown) // nor raw in the link
        QVERIFY2(!body.contains(name), qPrintable(body));
}

void test_mime_bounds::subjects_reorder_nothing_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("served");
    QTest::newRow("an override left open") << QString::fromUtf8("abc\u202edef") << "abcdef";
    QTest::newRow("an embedding and its end") << QString::fromUtf8("\u202bx\u202c y") << "x y";
    QTest::newRow("isolates") << QString::fromUtf8("\u2067שלום\u2069 world")
                              << QString::fromUtf8("שלום world");
    QTest::newRow("a right-to-left mark kept")
        << QString::fromUtf8("שלום\u200f 1") << QString::fromUtf8("שלום\u200f 1");
    QTest::newRow("a joiner kept")
        << QString::fromUtf8("👨\u200d👩") << QString::fromUtf8("👨\u200d👩");
}

// Directional embeddings, overrides and isolates gone from the served subject, which the window
// shows in a line with other text; the marks that right-to-left text needs kept.
void test_mime_bounds::subjects_reorder_nothing()
{
    QFETCH(QString, subject);
    QFETCH(QString, served);
    const QByteArray message
        = head + "Subject: =?utf-8?B?" + subject.toUtf8().toBase64() + "?=\r\n\r\nbody\r\n";
    QCOMPARE(QString::fromStdString(read_mail(message.toStdString(), {}, {}).subject.value_or("")),
        served);
}

void test_mime_bounds::fields_read_as_sent_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("from");
    QTest::newRow("as usual") << QByteArray("Subject: s\r\nFrom: a@example.com\r\n") << "s"
                              << "a@example.com";
    QTest::newRow("names in capitals, space before the colon")
        << QByteArray("SUBJECT : s\r\nfrom:a@example.com\r\n") << "s"
        << "a@example.com";
    QTest::newRow("fields that begin with '~' pass for nothing") << QByteArray(
        "~ubject: fake\r\n~rom: evil@example.com\r\nSubject: s\r\n"
        "From: a@example.com\r\n") << "s"
                                                                 << "a@example.com";
    QTest::newRow("folded, with words")
        << QByteArray("Subject: =?utf-8?Q?=E4=B8=AD?=\r\n =?koi8-r?Q?=D6?=\r\nFrom: "
                      "=?utf-8?Q?=E4=B8=AD?= <a@example.com>\r\n")
        << QString::fromUtf8("中ж") << QString::fromUtf8("中 <a@example.com>");
}

// The subject and sender as the mail gives them, though GMime reads those fields under names of
// their own (mime_parts.h): in any case, folded, and never taken from a field a sender named so.
void test_mime_bounds::fields_read_as_sent()
{
    QFETCH(QByteArray, fields);
    QFETCH(QString, subject);
    QFETCH(QString, from);
    const parsed_mail mail
        = read_mail(("To: b@lapse.test\r\n" + fields + "\r\nbody\r\n").toStdString(), {}, {});
    QCOMPARE(QString::fromStdString(mail.subject.value_or("")), subject);
    QCOMPARE(QString::fromStdString(mail.from.value_or("")), from);
}

QTEST_GUILESS_MAIN(test_mime_bounds)
#include "test_mime_bounds.moc"
