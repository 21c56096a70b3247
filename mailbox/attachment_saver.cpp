// Attachment downloads: each on a thread of its own through file_download, into a QSaveFile made
// on that thread, reporting to the GUI thread by queued signals.
#include "attachment_saver.h"

#include "attachment.h"
#include "protocol/size_text.h"
#include "service_client.h"
#include "trace.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {
constexpr char title[] = "保存附件";
// A download that ends sooner shows no progress dialog.
constexpr int progress_after_ms = 500;
// How long the notice of a save stays unless it is closed first.
constexpr int notice_ms = 5000;
// Progress is reported at most this often, and once the whole file has come.
constexpr std::chrono::milliseconds report_every { 100 };
// The progress bar's steps when the length is known.
constexpr int steps = 1000;

QString size_text(qint64 bytes)
{
    return QString::fromStdString(api::size_text(std::uint64_t(std::max<qint64>(0, bytes))));
}

// What the user is told a failed download failed of, after download_failed.
QString reason_of(
    const download_error &e, const service_settings &settings, const QString &file_error)
{
    using cause = download_error::cause;
    switch (e.why) {
    case cause::status:
        if (e.status == 404 || e.status == 410)
            return QStringLiteral("服务上已没有这个附件（HTTP %1）").arg(e.status);
        return QStringLiteral("服务的回答不是文件（HTTP %1）").arg(e.status);
    case cause::too_large:
        return QStringLiteral("附件大于 %1").arg(size_text(qint64(settings.limits.max_file)));
    case cause::silent:
        return QStringLiteral("%1 秒内没有收到任何数据")
            .arg(double(settings.limits.silence.count()) / 1000);
    case cause::interrupted:
        return QStringLiteral("下载已取消");
    case cause::refused:
        return file_error;
    case cause::transport:
        break;
    }
    // Our words, then libcurl's own, such as "transfer closed with 1000 bytes remaining to read".
    return QStringLiteral("连接出错：%1（%2）")
        .arg(QString::fromStdString(e.phrase), QString::fromStdString(e.detail));
}

// Why a file could not be made or written, in the user's words, then the system's.
QString file_failure(const QFileDevice &file)
{
    const QFileInfo folder(QFileInfo(file.fileName()).absolutePath());
    const QString cause = !folder.exists() ? QStringLiteral("文件夹不存在")
        : !folder.isWritable()             ? QStringLiteral("没有写入这个文件夹的权限")
        : file.error() == QFileDevice::WriteError || file.error() == QFileDevice::ResizeError
        ? QStringLiteral("写入失败，磁盘可能已满")
        : QStringLiteral("无法创建文件");
    return QStringLiteral("无法写入文件：%1（%2）").arg(cause, file.errorString());
}
// Opens `file` at once, before any byte has come, so that the path is the one the user has just
// chosen: QSaveFile writes to the target of a symbolic link at its path, and a link put there later
// is replaced by the finished file, not followed. The reason it cannot, empty when it is open.
QString open_where_chosen(QSaveFile &file)
{
    const auto linked = [&] { return QFileInfo(file.fileName()).isSymLink(); };
    const QString link = QStringLiteral("无法写入文件：所选路径是一个符号链接");
    if (linked())
        return link;
    if (!file.open(QIODevice::WriteOnly))
        return file_failure(file);
    if (linked()) { // made between the look and the open: its target may be the one opened
        file.cancelWriting();
        return link;
    }
    return {};
}
} // namespace

QString ask_save_path(QWidget *parent, const QString &proposed)
{
    return QFileDialog::getSaveFileName(parent, QString::fromUtf8(title), proposed);
}

QString downloads_folder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return !downloads.isEmpty() && QDir(downloads).exists() ? downloads : QDir::homePath();
}

struct attachment_saver::job
{
    QString path;
    std::unique_ptr<file_download> download; // used by the thread until it has ended
    std::unique_ptr<QThread> thread;
    QPointer<QProgressDialog> progress; // the window owns it, and may delete it first
    bool cancelled = false; // from its dialog

    ~job()
    {
        if (thread) {
            download->interrupt();
            thread->wait();
        }
        delete progress.data();
    }
};

attachment_saver::attachment_saver(
    service_settings s, std::vector<std::string> h, std::shared_ptr<cookie_jar> j, QWidget *parent)
    : QObject(parent), settings(std::move(s)), headers(std::move(h)), jar(std::move(j)),
      window(parent), ask(ask_save_path),
      open_folder([](const QUrl &folder) { QDesktopServices::openUrl(folder); })
{
    connect(this, &attachment_saver::progressed, this, &attachment_saver::show_progress,
        Qt::QueuedConnection);
    connect(this, &attachment_saver::ended, this, &attachment_saver::finish, Qt::QueuedConnection);
}

attachment_saver::~attachment_saver()
{
    stop();
}

void attachment_saver::set_ask(save_path_function function)
{
    ask = std::move(function);
}

void attachment_saver::set_folder_opener(std::function<void(const QUrl &)> opener)
{
    open_folder = std::move(opener);
}

void attachment_saver::save(const QUrl &url)
{
    const QString proposed = QDir(downloads_folder()).filePath(attachment_file_name(url));
    const QString path = ask ? ask(window, proposed) : QString();
    if (!path.isEmpty())
        download(url, path);
}

void attachment_saver::download(const QUrl &url, const QString &path)
{
    const quint64 id = next_id++;
    auto made = std::make_unique<job>();
    job &j = *made;
    j.path = path;
    try {
        j.download = std::make_unique<file_download>(settings, headers, jar);
    } catch (const std::exception &e) {
        trace(e.what());
        report(path, QString::fromUtf8(e.what()));
        return;
    }

    const std::string target = url.toString(QUrl::FullyEncoded).toStdString();
    file_download *download = j.download.get();
    j.thread.reset(QThread::create([this, id, target, path, download] {
        QSaveFile file(path);
        file.setDirectWriteFallback(false); // the file takes its name whole, or not at all
        if (const QString refused = open_where_chosen(file); !refused.isEmpty()) {
            emit ended(id, refused, false, QPrivateSignal());
            return;
        }
        QString file_error;
        const file_download::keep_function keep = [&](const char *data, std::size_t size) {
            if (file.write(data, qint64(size)) == qint64(size))
                return true;
            file_error = file_failure(file);
            return false;
        };
        std::chrono::steady_clock::time_point reported {};
        std::int64_t reported_bytes = -1, reported_total = -1;
        const file_download::progress_function progress
            = [&](std::int64_t received, std::int64_t total) {
                  const auto now = std::chrono::steady_clock::now();
                  if ((received == reported_bytes && total == reported_total)
                      || (now - reported < report_every && received != total))
                      return;
                  reported = now;
                  reported_bytes = received;
                  reported_total = total;
                  emit progressed(id, received, total, QPrivateSignal());
              };
        QString failure;
        bool interrupted = false;
        try {
            download->run(target, keep, progress);
            if (!file.commit())
                failure = QStringLiteral("无法保存文件：%1（%2）")
                              .arg(QStringLiteral("文件没能取得所选的名字"), file.errorString());
        } catch (const download_error &e) {
            file.cancelWriting();
            interrupted = e.why == download_error::cause::interrupted;
            if (!interrupted) // by the user or on the way out: no failure
                trace(e.what());
            failure = reason_of(e, settings, file_error);
        } catch (const std::exception &e) {
            trace(e.what());
            file.cancelWriting();
            failure = QString::fromUtf8(e.what());
        }
        emit ended(id, failure, interrupted, QPrivateSignal());
    }));

    auto *dialog
        = new QProgressDialog(QStringLiteral("正在下载 %1").arg(QFileInfo(path).fileName()),
            QStringLiteral("取消"), 0, 0, window);
    dialog->setWindowTitle(QString::fromUtf8(title));
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(progress_after_ms);
    dialog->setValue(0); // starts the wait after which it shows
    connect(dialog, &QProgressDialog::canceled, this, [this, id] {
        const auto at = jobs.find(id);
        if (at == jobs.end())
            return;
        at->second->cancelled = true;
        at->second->download->interrupt();
    });
    j.progress = dialog;
    jobs.emplace(id, std::move(made));
    j.thread->start();
}

void attachment_saver::show_progress(quint64 id, qint64 received, qint64 total)
{
    const auto at = jobs.find(id);
    if (at == jobs.end() || !at->second->progress || at->second->cancelled)
        return;
    QProgressDialog *dialog = at->second->progress;
    QString text = QStringLiteral("正在下载 %1\n已收到 %2")
                       .arg(QFileInfo(at->second->path).fileName(), size_text(received));
    if (total > 0) {
        text += QStringLiteral(" / ") + size_text(total);
        dialog->setMaximum(steps);
        dialog->setValue(int(qBound<qint64>(0, received * steps / total, steps)));
    }
    dialog->setLabelText(text);
}

void attachment_saver::finish(quint64 id, const QString &failure, bool interrupted)
{
    const auto at = jobs.find(id);
    if (at == jobs.end())
        return; // stopped
    const QString path = at->second->path;
    const bool by_user = at->second->cancelled && interrupted;
    jobs.erase(at); // joins the thread, which has just ended, and closes the dialog
    if (failure.isEmpty()) {
        announce(path);
        emit saved(path);
    } else if (by_user) {
        emit cancelled(path);
    } else {
        report(path, failure);
    }
}

void attachment_saver::report(const QString &path, const QString &failure)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(title),
        QString::fromUtf8(download_failed) + failure, QMessageBox::Ok, window);
    box->setInformativeText(QFileInfo(path).fileName());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open(); // over the window, which goes on: more mails come in meanwhile
    emit failed(path, failure);
}

void attachment_saver::announce(const QString &path)
{
    const QFileInfo file(path);
    auto *box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(title),
        QStringLiteral("已保存：") + file.fileName(), QMessageBox::Close, window);
    box->setInformativeText(QDir::toNativeSeparators(file.absolutePath()));
    QPushButton *open = box->addButton(QStringLiteral("打开文件夹"), QMessageBox::ActionRole);
    connect(open, &QPushButton::clicked, this,
        [this, folder = QUrl::fromLocalFile(file.absolutePath())] {
            if (open_folder)
                open_folder(folder);
        });
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal); // the window goes on taking clicks and keys
    QTimer::singleShot(notice_ms, box, &QWidget::close);
    box->show();
}

void attachment_saver::stop()
{
    for (auto &[id, j] : jobs)
        j->download->interrupt();
    jobs.clear(); // each joins its thread
}
