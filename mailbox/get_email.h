// The mailbox worker: claims the address, then counts down and fetches, for ever, off the GUI
// thread.
#pragma once

#include "mail_item.h"
#include "service_settings.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class cookie_jar;
class service_client;

class get_email : public QThread
{
    Q_OBJECT
public:
    // `tick` is the countdown's wait; the program waits one second. The session's cookies are
    // kept in `jar` when one is given, so that the attachments' downloads send them too.
    get_email(service_settings settings, std::vector<std::string> headers,
        std::chrono::milliseconds tick = std::chrono::seconds(1),
        std::shared_ptr<cookie_jar> jar = {});
    ~get_email() override;

    // On the GUI thread: starts a run for this user name, unless one is in progress.
    void start_run(const QString &name);
    // From any thread: ends the run at once, sends nothing more, and joins the thread.
    void stop();

signals:
    void run_started();
    void address_ready(const QString &address);
    void countdown_changed(int seconds);
    void no_mail_yet(const QString &address);
    void mails_begun(const QString &address);
    void mail_ready(const MailItem &mail);
    void run_failed(const QString &description);

protected:
    void run() override;

private:
    void claim();
    void count_down();
    void fetch();
    void pause(); // one tick, cut short by stop()
    bool stopping();

    const std::unique_ptr<service_client> client;
    const std::chrono::milliseconds tick;
    std::string user_name; // handed over while no run is in progress
    std::string email;
    int count = 0;
    std::atomic<bool> in_run { false };

    std::mutex mutex;
    std::condition_variable woken;
    bool abort = false;
};
