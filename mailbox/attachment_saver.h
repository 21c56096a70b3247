// The saving of the service's attachments: where to is asked of the user, the download runs off
// the GUI thread with its progress shown, and the file is written only where the user chose,
// whole or not at all, and never opened.
#pragma once

#include "service_settings.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class cookie_jar;

// Asks where a file is to be saved, over `parent`, proposing the path `proposed`; the path chosen,
// empty when none was.
using save_path_function = std::function<QString(QWidget *parent, const QString &proposed)>;

// The dialog of the desktop: QFileDialog::getSaveFileName titled "保存附件".
QString ask_save_path(QWidget *parent, const QString &proposed);

// The user's Downloads folder (QStandardPaths::DownloadLocation), or the home folder when there
// is none.
QString downloads_folder();

// The message that a download's failure shows: "附件下载失败：" and the reason.
inline constexpr char download_failed[] = "附件下载失败：";

class attachment_saver : public QObject
{
    Q_OBJECT
public:
    // Downloads with these settings (the client's trust settings and the limits' max_file,
    // file_total, connect and silence) and fixed headers, sending the session's cookies in `jar`
    // when it is given; its dialogs are shown over `window`, which owns it.
    attachment_saver(service_settings settings, std::vector<std::string> headers,
        std::shared_ptr<cookie_jar> jar, QWidget *window);
    ~attachment_saver() override;

    // How the path is asked for: ask_save_path() unless another is set.
    void set_ask(save_path_function ask);
    // How the notice after a save opens the folder: QDesktopServices::openUrl unless another is
    // set. It is only ever given a folder, never the file.
    void set_folder_opener(std::function<void(const QUrl &folder)> opener);

    // An attachment link's click, `url` as attachment_link() gives it: asks where to save it,
    // proposing attachment_file_name() in downloads_folder(), and downloads it there unless the
    // user chose nothing.
    void save(const QUrl &url);
    // Downloads `url` into the file `path` on a thread of its own: a temporary file beside it,
    // made before the download starts, that takes its name once the whole body has come
    // (QSaveFile); a symbolic link at the path is never written through. The progress dialog shows
    // once it has taken 500 ms; its cancel button ends it. A failure other than the cancel shows a
    // message box over the window.
    void download(const QUrl &url, const QString &path);
    // Ends every download under way, none leaving a file or a message, and waits for their
    // threads: before the program ends.
    void stop();
    // How many downloads are under way.
    int downloading() const { return int(jobs.size()); }

signals:
    // On the GUI thread, once a download has ended: saved, failed (the reason as the message box
    // gives it after download_failed), or cancelled from its dialog. Not after stop().
    void saved(const QString &path);
    void failed(const QString &path, const QString &reason);
    void cancelled(const QString &path);

    // From a download's thread, queued to the GUI thread.
    void progressed(quint64 id, qint64 received, qint64 total, QPrivateSignal);
    void ended(quint64 id, const QString &failure, bool interrupted, QPrivateSignal);

private:
    struct job;
    void show_progress(quint64 id, qint64 received, qint64 total);
    void finish(quint64 id, const QString &failure, bool interrupted);
    // Shows the failure in a message box over the window, and tells of it.
    void report(const QString &path, const QString &failure);
    // A notice over the window, "已保存：NAME" and its folder, with a button that opens the
    // folder; it goes by itself after a few seconds, and holds nothing up meanwhile.
    void announce(const QString &path);

    const service_settings settings;
    const std::vector<std::string> headers;
    const std::shared_ptr<cookie_jar> jar;
    QWidget *const window;
    save_path_function ask;
    std::function<void(const QUrl &)> open_folder;
    std::map<quint64, std::unique_ptr<job>> jobs;
    quint64 next_id = 1;
};
