// The base layer: log lines that no text can forge or hide, the rate of refusal lines, secret
// files that others may not read or change, and the stored objects' cut points.
#include "base/json_text.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "base/secret_file.h"
#include "base/stored_mail.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

using namespace std::chrono_literals;

class test_base : public QObject
{
    Q_OBJECT

private slots:
    void log_lines_escape_controls();
    void log_lines_escape_c1_and_stray_bytes_data();
    void log_lines_escape_c1_and_stray_bytes();
    void secret_files_kept_from_others_data();
    void secret_files_kept_from_others();
    void secret_files_only_regular_ones();
    void refusal_log_lines_per_address_data();
    void refusal_log_lines_per_address();
    void json_strings_as_the_tree_dumps_them_data();
    void json_strings_as_the_tree_dumps_them();
    void json_strings_of_every_boundary_byte_sequence();
    void stored_objects_cut_without_a_parse_data();
    void stored_objects_cut_without_a_parse();
};

void test_base::log_lines_escape_controls()
{
    QCOMPARE(QString::fromStdString(escape_controls("smtp: refused \x1b[2Kgranted\r\napply x")),
        QStringLiteral("smtp: refused \\x1b[2Kgranted\\x0d\\x0aapply x"));
    QCOMPARE(QString::fromStdString(escape_controls("a\\b\x7f\tc")),
        QStringLiteral("a\\\\b\\x7f\\x09c"));
    QCOMPARE(QString::fromStdString(escape_controls("张三 <z@example.com>")),
        QStringLiteral("张三 <z@example.com>"));
}

void test_base::log_lines_escape_c1_and_stray_bytes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("logged");
    const auto row = [](const char *name, const char *text, const char *logged) {
        QTest::newRow(name) << QByteArray(text) << QByteArray(logged);
    };
    row("CSI as UTF-8 U+009B",
        "a\xc2\x9b"
        "31mred",
        "a\\xc2\\x9b31mred");
    row("NEL U+0085, a line end to some", "x\xc2\x85y", "x\\xc2\\x85y");
    row("U+0080, the first C1", "\xc2\x80", "\\xc2\\x80");
    row("U+009F, the last C1", "\xc2\x9f", "\\xc2\\x9f");
    row("U+00A0 and U+00E9 are text", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9");
    row("a raw CSI byte", "\x9b[2J", "\\x9b[2J");
    row("a stray continuation byte", "a\x80", "a\\x80");
    row("Latin-1, not UTF-8", "caf\xe9 ok", "caf\\xe9 ok");
    row("overlong '/'", "\xc0\xaf", "\\xc0\\xaf");
    row("a sequence cut short, then text",
        "\xe4\xb8"
        "a",
        "\\xe4\\xb8"
        "a");
    row("a sequence cut by a C1 byte", "\xe4\x9b", "\\xe4\\x9b");
    row("a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80");
    row("past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80");
    row("four bytes, kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80");
    row("a cut sequence at the end", "ok\xf0\x9f", "ok\\xf0\\x9f");
    // What moves, reorders or hides text in a terminal or viewer that renders Unicode.
    row("U+2028 line separator",
        "a\xe2\x80\xa8"
        "b",
        "a\\xe2\\x80\\xa8"
        "b");
    row("U+2029 paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9");
    row("U+202A, the first embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa");
    row("U+202E right-to-left override",
        "gnp.\xe2\x80\xae"
        "exe",
        "gnp.\\xe2\\x80\\xae"
        "exe");
    row("U+2066 isolate", "\xe2\x81\xa6x", "\\xe2\\x81\\xa6x");
    row("U+2069, the last isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9");
    row("U+200B zero-width space",
        "a\xe2\x80\x8b"
        "b",
        "a\\xe2\\x80\\x8b"
        "b");
    row("U+200D zero-width joiner", "\xe2\x80\x8d", "\\xe2\\x80\\x8d");
    row("U+200F right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f");
    row("U+FEFF byte-order mark",
        "\xef\xbb\xbf"
        "x",
        "\\xef\\xbb\\xbf"
        "x");
    row("U+2027 and U+2030 are text", "\xe2\x80\xa7\xe2\x80\xb0", "\xe2\x80\xa7\xe2\x80\xb0");
}

void test_base::log_lines_escape_c1_and_stray_bytes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, logged);
    QCOMPARE(QByteArray::fromStdString(escape_controls(text.toStdString())), logged);
}

void test_base::secret_files_kept_from_others_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("refused"); // what the error says, "" when read
    QTest::newRow("0600") << 0600 << "";
    QTest::newRow("0400") << 0400 << "";
    QTest::newRow("0640, its group reads") << 0640 << "";
    QTest::newRow("0440, a credential with an ACL") << 0440 << "";
    QTest::newRow("0602") << 0602 << "writable by others than its owner";
    QTest::newRow("0622") << 0622 << "writable by others than its owner";
    QTest::newRow("0620, its group writes") << 0620 << "writable by others than its owner";
    QTest::newRow("0604") << 0604 << "readable by others";
    QTest::newRow("0644") << 0644 << "readable by others";
}

void test_base::secret_files_kept_from_others()
{
    QFETCH(int, mode);
    QFETCH(QString, refused);
    QTemporaryDir dir;
    const std::string path = dir.filePath("secret").toStdString();
    {
        std::ofstream file(path);
        file << "password\n";
    }
    QCOMPARE(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    try {
        const std::string read = read_secret(path, "store password", secret_kind::password);
        QVERIFY2(refused.isEmpty(), "read a secret that others may change or read");
        QCOMPARE(read, std::string("password"));
    } catch (const std::runtime_error &e) {
        QVERIFY2(!refused.isEmpty(), e.what());
        QCOMPARE(QString(e.what()),
            "the store password file " + QString::fromStdString(path) + " is " + refused);
    }
}

void test_base::secret_files_only_regular_ones()
{
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("fifo").toStdString();
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] {
        try {
            read_secret(fifo, "session key", secret_kind::key);
            return std::string("read");
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
    });
    if (reading.wait_for(5s) != std::future_status::ready) {
        // A writer lets the waiting open return, so that the test ends with its failure.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        reading.wait();
        ::close(writer);
        QFAIL("a FIFO as a secret file waits for a writer");
    }
    QCOMPARE(reading.get(), "the session key file " + fifo + " is not a readable file");
}

void test_base::refusal_log_lines_per_address_data()
{
    // Each step: an address, the seconds since the start, and what admit() answers: the count
    // of lines held back before it, or -1 for a line held back.
    QTest::addColumn<QStringList>("who");
    QTest::addColumn<QList<int>>("seconds");
    QTest::addColumn<QList<int>>("admitted");
    QTest::newRow("two a minute, the held ones told in the next minute")
        << QStringList { "a", "a", "a", "a", "a", "a", "a" }
        << QList<int> { 0, 1, 2, 59, 60, 61, 62 } << QList<int> { 0, 0, -1, -1, 2, 0, -1 };
    QTest::newRow("each address its own count") << QStringList { "a", "a", "a", "b", "b",
        "b" } << QList<int> { 0, 0, 0, 1, 1, 1 } << QList<int> { 0, 0, -1, 0, 0, -1 };
    QTest::newRow("past the addresses it keeps, the new ones share one count")
        << QStringList { "a", "b", "c", "d", "e", "a" } << QList<int> { 0, 0, 0, 0, 0, 0 }
        << QList<int> { 0, 0, 0, 0, -1, 0 };
    QTest::newRow("an address whose minute has passed makes room") << QStringList { "a", "b", "c",
        "c", "c", "d" } << QList<int> { 0, 30, 70, 70, 70, 70 } << QList<int> { 0, 0, 0, 0, -1, 0 };
}

void test_base::refusal_log_lines_per_address()
{
    QFETCH(QStringList, who);
    QFETCH(QList<int>, seconds);
    QFETCH(QList<int>, admitted);
    log_rate rate(2);
    const auto start = log_rate::clock::now();
    for (int i = 0; i < who.size(); ++i) {
        const auto got
            = rate.admit(who[i].toStdString(), 2, start + std::chrono::seconds(seconds[i]));
        QCOMPARE(got ? int(*got) : -1, admitted[i]);
    }
}

namespace {
std::string written_json(std::string_view text)
{
    std::string out;
    append_json_string(out, text);
    return out;
}
} // namespace

void test_base::json_strings_as_the_tree_dumps_them_data()
{
    QTest::addColumn<QByteArray>("text");
    const auto row = [](const char *name, std::string_view text) {
        QTest::newRow(name) << QByteArray(text.data(), static_cast<int>(text.size()));
    };
    row("empty", "");
    row("quotes, backslash and slash", "a\"b\\c/d");
    row("short escapes", "\b\f\n\r\t");
    row("other controls as \\u00xx", std::string_view("\0\x01\x1f\x7f", 4));
    row("Chinese and an emoji", "邮件 \xf0\x9f\x93\xa7");
    row("a lone continuation byte",
        "a\x80"
        "b");
    row("a lead cut by ASCII", "\xe4\xb8x");
    row("a lead cut by the end", "x\xe4\xb8");
    row("overlong slash", "\xc0\xaf\xe0\x80\xaf");
    row("a surrogate", "\xed\xa0\x80");
    row("past U+10FFFF", "\xf4\x90\x80\x80\xf5");
    row("a lead then a lead", "\xc3\xc3\xa9");
}

// Every byte of a stored mail passes here: a served form that differs from the dump it replaced
// would change what clients and the stored mails of older processes read.
void test_base::json_strings_as_the_tree_dumps_them()
{
    QFETCH(QByteArray, text);
    const std::string bytes(text.constData(), static_cast<std::size_t>(text.size()));
    QCOMPARE(written_json(bytes), json_text(nlohmann::json(bytes)));
}

void test_base::json_strings_of_every_boundary_byte_sequence()
{
    // The bytes at which UTF-8's ranges and JSON's escapes change, in every sequence of four.
    const unsigned char edges[] = { 0x00, 0x1f, '"', '\\', 'A', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
        0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff };
    std::string text(4, '\0');
    for (const unsigned char a : edges)
        for (const unsigned char b : edges)
            for (const unsigned char c : edges)
                for (const unsigned char d : edges) {
                    text = { char(a), char(b), char(c), char(d) };
                    const std::string dumped = json_text(nlohmann::json(text));
                    if (written_json(text) != dumped)
                        QFAIL(qPrintable(QByteArray::fromStdString(text).toHex(' ')));
                }
}

using text = std::optional<std::string>;
Q_DECLARE_METATYPE(text)

void test_base::stored_objects_cut_without_a_parse_data()
{
    QTest::addColumn<text>("subject");
    QTest::addColumn<text>("body");
    QTest::addColumn<text>("from");
    QTest::addColumn<text>("to");
    const text none;
    QTest::newRow("every text") << text("s") << text("<p>b</p>") << text("f@x") << text("t@x");
    QTest::newRow("none") << none << none << none << none;
    QTest::newRow("the body alone absent") << text("s") << none << text("f@x") << text("t@x");
    QTest::newRow("the last alone absent") << text("s") << text("b") << text("f@x") << none;
    QTest::newRow("only the body") << none << text("b") << none << none;
    // Texts that spell the cut points: escaped, they can never be one.
    QTest::newRow("keys within texts")
        << text(",\"to\":null") << text("{\"body\":null,") << none << text("\\\",\"from\":null");
    QTest::newRow("bytes that are no UTF-8, and controls")
        << text("\xff\xc3,") << none << text(std::string("\x01\0\"", 3)) << none;
    QTest::newRow("a body ending in a backslash") << none << text("a\\") << text("\"") << none;
}

// A fetch and a record read a stored object's texts by its cut points: what they cut must be what
// a parse and a dump of the tree would give, whatever the texts spell.
void test_base::stored_objects_cut_without_a_parse()
{
    QFETCH(text, subject);
    QFETCH(text, body);
    QFETCH(text, from);
    QFETCH(text, to);
    const parsed_mail mail { subject, body, from, to, 7 };
    const std::string stored = stored_form(mail).json;
    nlohmann::json earlier { { "time", mail.time } }; // an earlier release's record: no nulls
    for (const auto &[name, value] :
        { std::pair { "subject", &subject }, { "body", &body }, { "from", &from }, { "to", &to } })
        if (*value)
            earlier[name] = **value;
    const std::string left_out = without_absent_texts(stored);
    QCOMPARE(QString::fromStdString(left_out), QString::fromStdString(json_text(earlier)));
    QVERIFY(holds_every_key(stored));
    QCOMPARE(holds_every_key(left_out), subject && body && from && to);
    const auto read = parsed_form(left_out);
    QVERIFY(read);
    QCOMPARE(stored_form(*read).json, stored);
}

QTEST_MAIN(test_base)
#include "test_base.moc"
