// The mail corpus: the e-mail test messages that Debian ships for other projects and the oracle's
// hand-made cases, each sent through the service's SMTP intake, read back through its HTTPS API and
// compared by mail_corpus_oracle.py with Python's email package (and, for the cases, Perl's
// MIME-tools). Fails when text is silently lost, agreement falls below its floor, or a case
// differs from its readers with no known reason.
#include "support/running_service.h"
#include "support/smtp_client.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using nlohmann::json;

namespace {
// Python's own email test data (libpython3.11-testsuite) and enmime's (golang-github-jhillyerd-
// enmime-dev), both installed by scripts/deps.sh.
const char *const corpus_folders[] = {
    "/usr/lib/python3.11/test/test_email/data",
    "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/mail",
    "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/low-quality",
    "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/parts",
};
// Messages that agree on all four fields, measured on this corpus and the cases
// (bench/mail_corpus.md); a change that loses agreement on more than two of them is a regression.
constexpr int agreement_floor = 96; // measured: 98 of 146

QStringList files_in(const QString &folder, const QStringList &patterns)
{
    QStringList files;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(patterns, QDir::Files, QDir::Name))
        files << dir.filePath(name);
    return files;
}

QStringList corpus_files()
{
    QStringList files;
    for (const char *folder : corpus_folders)
        files << files_in(folder, { "msg_*.txt", "*.raw" });
    return files;
}
} // namespace

class test_mail_corpus : public QObject
{
    Q_OBJECT

private slots:
    void agrees_with_python();
};

void test_mail_corpus::agrees_with_python()
{
    QStringList files = corpus_files();
    QVERIFY2(files.size() >= 100,
        "the corpus is missing: scripts/deps.sh installs libpython3.11-testsuite and "
        "golang-github-jhillyerd-enmime-dev");
    QTemporaryDir dir;
    QCOMPARE(QProcess::execute("python3", { LAPSEMAIL_CORPUS_ORACLE, "--cases", dir.path() }), 0);
    const QStringList cases = files_in(dir.path(), { "case-*.eml" });
    QVERIFY(!cases.isEmpty());
    files << cases;
    running_service s;
    const auto client = s.client();
    const std::string address = "corpus@lapse.test";
    client->apply("corpus");
    json served = json::array();
    for (const QString &path : files) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const std::string message = file.readAll().toStdString();
        QVERIFY2(send_over_smtp(s.service.smtp_port(), address, message) == 250, qPrintable(path));
        const json data = client->fetch(address)["data"];
        QCOMPARE(data.size(), served.size() + 1);
        served.push_back({ { "file", path.toStdString() }, { "served", data.back() } });
    }
    QFile list(dir.filePath("served.json"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write(QByteArray::fromStdString(served.dump(1)));
    list.close();

    QProcess oracle;
    oracle.start("python3", { LAPSEMAIL_CORPUS_ORACLE, list.fileName() });
    QVERIFY(oracle.waitForFinished(60000));
    QCOMPARE(oracle.exitCode(), 0);
    const QStringList lines
        = QString::fromUtf8(oracle.readAllStandardOutput()).trimmed().split('\n');
    for (const QString &line : lines.mid(0, lines.size() - 1))
        qInfo().noquote() << line;
    const json summary = json::parse(lines.last().toStdString());
    QVERIFY2(summary["lost"].empty(), summary["lost"].dump().c_str());
    QVERIFY2(summary["case_faults"].empty(), summary["case_faults"].dump().c_str());
    QVERIFY2(summary["agreeing"].get<int>() >= agreement_floor,
        qPrintable(QString("agreement %1 is below its floor %2")
                       .arg(summary["agreeing"].get<int>())
                       .arg(agreement_floor)));
}

QTEST_GUILESS_MAIN(test_mail_corpus)
#include "test_mail_corpus.moc"
