// The mail corpus: the e-mail test messages that Debian ships for other projects, each sent through
// the service's SMTP intake, read back through its HTTPS API and compared by mail_corpus_oracle.py
// with Python's email package. Fails when text is silently lost or agreement falls below its floor.
#include "smtp_sender.h"
#include "support/running_service.h"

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
// Messages that agree on all four fields, measured on this corpus (bench/mail_corpus.md); a
// change that loses agreement on more than two of them is a regression.
constexpr int agreement_floor = 82; // measured: 84 of 126

QStringList corpus_files()
{
    QStringList files;
    for (const char *folder : corpus_folders) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList({ "msg_*.txt", "*.raw" }, QDir::Files, QDir::Name))
            files << dir.filePath(name);
    }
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
    const QStringList files = corpus_files();
    QVERIFY2(files.size() >= 100,
        "the corpus is missing: scripts/deps.sh installs libpython3.11-testsuite and "
        "golang-github-jhillyerd-enmime-dev");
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
    QTemporaryDir dir;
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
    QVERIFY2(summary["agreeing"].get<int>() >= agreement_floor,
        qPrintable(QString("agreement %1 is below its floor %2")
                       .arg(summary["agreeing"].get<int>())
                       .arg(agreement_floor)));
}

QTEST_GUILESS_MAIN(test_mail_corpus)
#include "test_mail_corpus.moc"
