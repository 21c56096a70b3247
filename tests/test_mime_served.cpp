// The served bytes of mails and of the HTML writers, held to digests taken from the service as it
// served them before the writers were made faster, so that a change in how text is written shows as
// the one input whose output moved by a byte. Inputs: every byte value in headers and bodies, HTML
// specials, line breaks and blanks, long lines, links, invalid UTF-8 and NULs, and the corpora the
// other suites read; each read whole and under budgets small enough to cut it. The digests hold for
// Debian 12's GMime, libxml2 and glibc; LAPSEMAIL_WRITE_DIGESTS=FILE writes them afresh after a
// change of output that is meant.
#include "mail/html_body.h"
#include "mail/plain_text.h"
#include "mail/read_mail.h"
#include "mail/served_html.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

namespace {
using digests = std::map<std::string, std::string>;

// Whole, then with each text cut at some other place.
const reply_limits budgets[] = {
    {},
    { 4 << 20, 300, 20 },
    { 4 << 20, 520, 33 },
    { 4 << 20, 870, 57 },
    { 4 << 20, 1310, 91 },
    { 4 << 20, 2150, 150 },
};

class digest
{
public:
    // Each piece with its length, so that bytes moving from one piece to the next show too.
    void add(std::string_view piece)
    {
        const std::string length = std::to_string(piece.size()) + ":";
        hash.addData(length.data(), static_cast<int>(length.size()));
        hash.addData(piece.data(), static_cast<int>(piece.size()));
    }
    void add_field(const std::optional<std::string> &field) { add(field ? "+" + *field : "-"); }
    std::string hex() const { return hash.result().toHex().left(32).toStdString(); }

private:
    QCryptographicHash hash { QCryptographicHash::Sha256 };
};

void add_served(digest &d, const std::string &message)
{
    read_limits keeping_none;
    keeping_none.attachment_bytes = 0; // a kept attachment's link holds a random token
    for (const reply_limits &served : budgets) {
        const parsed_mail mail = read_mail(message, keeping_none, served);
        for (const auto *field : { &mail.subject, &mail.from, &mail.to, &mail.body })
            d.add_field(*field);
    }
}

std::string served_digest(const std::vector<std::string> &messages)
{
    digest d;
    for (const std::string &message : messages)
        add_served(d, message);
    return d.hex();
}

std::string mail(std::string_view subject, std::string_view from, std::string_view type,
    std::string_view body, std::string_view encoding = "8bit")
{
    return "Subject: " + std::string(subject) + "\r\nFrom: " + std::string(from)
        + "\r\nTo: b@lapse.test\r\nMIME-Version: 1.0\r\nContent-Type: " + std::string(type)
        + "\r\nContent-Transfer-Encoding: " + std::string(encoding) + "\r\n\r\n"
        + std::string(body);
}

// Each byte value alone and doubled in the subject, a sender's name and a body, plain (UTF-8
// declared and nothing declared) and HTML (in text and in an attribute); sixteen values a row.
void add_byte_values(digests &out)
{
    for (int row = 0; row < 256; row += 16) {
        std::vector<std::string> messages;
        for (int value = row; value < row + 16; ++value) {
            const std::string b(1, static_cast<char>(value)), bb = b + b;
            const std::string text = "a" + b + "b" + bb + "c<" + b + "& " + b + "\r\n" + b;
            const std::string subject = "s" + b + "t" + bb, from = "N" + b + " <a@b.c>";
            messages.push_back(mail(subject, from, "text/plain; charset=utf-8", text));
            messages.push_back(mail(subject, from, "text/plain", text));
            messages.push_back(mail(subject, from, "text/html; charset=utf-8",
                "<p title=\"" + bb + "\">" + text + "</p><a href=\"http://x/" + b + "\">l</a>"));
        }
        char name[32];
        std::snprintf(name, sizeof name, "bytes %02x-%02x", row, row + 15);
        out[name] = served_digest(messages);
    }
}

struct tricky
{
    const char *name;
    std::string text;
};

std::string repeated(std::string_view unit, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Texts for the writers as they are and as a mail's body and headers.
std::vector<tricky> tricky_texts()
{
    using namespace std::string_literals;
    return {
        { "html specials", "<>&\"' <b>x</b> &amp; &lt;&gt; &#34; a<b && c>d \"q\" 'a'" },
        { "line breaks", "a\r\nb\nc\rd\r\r\n\n\r\n\n\r\re\r" },
        { "blanks", "  a  b\t\tc \t d\t \t\te    \r\n \t x\t\r\n\t\t\t \n   end  " },
        { "tabs at columns", "1\t12\t123\t1234\t12345\t123456\t1234567\t12345678\tx\t" },
        { "long line", repeated("word, ", 900) },
        { "long spaced line", repeated("a  <b>\t& ", 600) },
        { "long unbroken line", std::string(5000, 'x') },
        { "urls",
            "see http://example.com/a?b=1&c=2. (https://x.y/z_(1)) [http://a.b/c] "
            "https://a.b/\"q\" http:// https://x. HTTP://UP.CASE/x, ftp://no.link "
            "a/http://no.link xhttp://no.link http://e.x/<tag> http://t.x/'s* " },
        { "addresses",
            "mail a.b@c.de, foo@bar, x@y.z. +tag%1@ex-ample.com- (p@q.rs) a@b@c.dd .@x.yy "
            "under_score@d.e.f mail@host. name@-x.y mailto:z@w.vv" },
        { "invalid UTF-8",
            "ok \x80 \xbf\xbf \xc0\x80 \xc2 \xc2\xa0 \xc2\xa0\xc2\xa0 \xe2\x82 \xed\xa0\x80 "
            "\xf4\x90\x80\x80 \xf0\x9f\x98 \xff\xfe \xe4\xb8\xad\xe6\x96\x87 \xef\xbf\xbd "
            "\xa0\xa0 end\xc2"s },
        { "NULs", "a\0b\0\0c <\0> &\0 \0\r\n\0\t\0 http://x.y/\0z"s },
        { "controls", "\x01\x02\x08\x0b\x0c\x1b\x1f\x7f\x85 \x1b[31mred\x1b[0m \\ \\\\ \x0c"s },
        { "non-breaking spaces",
            "\xc2\xa0 a\xc2\xa0\xc2\xa0"
            "b \xc2\xa0\t\xc2\xa0\r\n\xc2\xa0"s },
        { "mixed scripts",
            "中文 <邮件> & «ελληνικά» \xf0\x9f\x98\x80 emoji \xe2\x80\xae rtl \xe2\x80\x8b zw" },
        { "entity soup", repeated("&<>\"", 400) + repeated("\xc2\xa0<", 300) },
    };
}

// The texts as HTML bodies: as text, in attributes, in links and pictures, in markup to clean.
std::string as_html(const std::string &text)
{
    return "<html><head><style>p{}</style></head><body><p align=\"" + text.substr(0, 40) + "\">"
        + text + "</p><a href=\"http://x.y/?" + text.substr(0, 60) + "\" title=\"t\">" + text
        + "</a><img src=\"cid:pic\" alt=\"" + text.substr(0, 30)
        + "\"><img src=\"http://remote/\" alt=\"" + text.substr(0, 20) + "\"><div><b><i>" + text
        + "</i></b><script>" + text + "</script><span style=\"color: red\">" + text
        + "</span></div><table><tr><td>" + text + "</td></tr></table></body></html>";
}

// The writers' output at every room up to the whole text's size and past it, then at a few larger
// ones: a cut one byte early or late shows.
std::string writers_digest(const std::string &text)
{
    digest d;
    d.add(escaped_html(text));
    const std::size_t whole = dumped_bytes(plain_to_html(text, std::size_t(-1)).html);
    for (std::size_t room = 0; room < std::min<std::size_t>(whole + 8, 600); ++room) {
        const plain_reading plain = plain_to_html(text, room);
        d.add(plain.html);
        d.add(std::to_string(plain.taken));
    }
    const std::string html = as_html(text);
    for (std::size_t room = 0; room < 3000; room += room < 400 ? 1 : 97) {
        const html_reading read = balanced_html(html, room, 3);
        d.add(read.html);
        d.add(std::to_string(read.size) + " " + std::to_string(read.shown));
        for (const wanted_picture &picture : read.pictures) {
            d.add(picture.content_id);
            d.add(picture.fallback);
        }
    }
    return d.hex();
}

void add_tricky(digests &out)
{
    for (const tricky &t : tricky_texts()) {
        const std::string short_text = t.text.substr(0, 200);
        out[std::string("writers, ") + t.name] = writers_digest(t.text);
        out[std::string("mail, ") + t.name] = served_digest({
            mail(short_text, "\"" + short_text.substr(0, 40) + "\" <a@b.c>",
                "text/plain; charset=utf-8", t.text),
            mail(short_text, short_text.substr(0, 60), "text/plain", t.text),
            mail("=?utf-8?q?" + short_text.substr(0, 20) + "?=", "a@b.c", "text/plain", t.text,
                "quoted-printable"),
            mail("s", "a@b.c", "text/plain; charset=iso-8859-1", t.text),
            mail("s", "a@b.c", "text/html; charset=utf-8", as_html(t.text)),
            mail("s", "a@b.c", "text/html", as_html(t.text), "quoted-printable"),
        });
    }
}

std::string file_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Each file as `label/name`.
void add_files(
    digests &out, const QString &label, const QString &folder, const QStringList &patterns)
{
    const QDir dir(folder);
    for (const QString &name : dir.entryList(patterns, QDir::Files, QDir::Name))
        out[(label + "/" + name).toStdString()] = served_digest({ file_bytes(dir.filePath(name)) });
}

// The corpora of test_mail_corpus (Debian's packaged test mails and the oracle's hand-made cases)
// and the fuzz targets' seeds.
bool add_corpora(digests &out)
{
    const char *const folders[] = {
        "/usr/lib/python3.11/test/test_email/data",
        "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/mail",
        "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/low-quality",
        "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/parts",
    };
    for (const char *folder : folders)
        add_files(out, QDir(folder).dirName(), folder, { "msg_*.txt", "*.raw" });
    add_files(out, "fuzz", LAPSEMAIL_TESTS "/fuzz/corpus/mime", { "*" });
    QTemporaryDir cases;
    if (QProcess::execute("python3",
            { LAPSEMAIL_TESTS "/scripts/mail_corpus_oracle.py", "--cases", cases.path() })
        != 0)
        return false;
    add_files(out, "oracle", cases.path(), { "case-*.eml" });
    return true;
}

digests read_digests(const QString &path)
{
    digests out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const int space = line.lastIndexOf(' ');
        if (space > 0)
            out[line.left(space).toStdString()] = line.mid(space + 1).toStdString();
    }
    return out;
}

void write_digests(const QString &path, const digests &all)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    for (const auto &[name, hex] : all)
        file.write(QByteArray::fromStdString(name + " " + hex + "\n"));
}
} // namespace

class test_mime_served : public QObject
{
    Q_OBJECT

private slots:
    void same_bytes_as_before();
};

void test_mime_served::same_bytes_as_before()
{
    digests now;
    add_byte_values(now);
    add_tricky(now);
    QVERIFY2(add_corpora(now), "mail_corpus_oracle.py wrote no cases");
    QVERIFY2(now.size() > 200,
        "the corpora are missing: scripts/deps.sh installs libpython3.11-testsuite and "
        "golang-github-jhillyerd-enmime-dev");
    if (const QByteArray path = qgetenv("LAPSEMAIL_WRITE_DIGESTS"); !path.isEmpty())
        write_digests(path, now);
    const digests before = read_digests(LAPSEMAIL_TESTS "/test_mime_served.digests");
    QStringList moved;
    for (const auto &[name, hex] : now) {
        const auto was = before.find(name);
        if (was == before.end() || was->second != hex)
            moved << QString::fromStdString(name);
    }
    for (const auto &[name, hex] : before)
        if (!now.count(name))
            moved << QString::fromStdString(name) + " (gone)";
    QVERIFY2(moved.isEmpty(), qPrintable("served differently: " + moved.join(", ")));
}

QTEST_GUILESS_MAIN(test_mime_served)
#include "test_mime_served.moc"
