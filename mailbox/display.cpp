// The display handlers: the start button, the countdown field and the red lines of the mail
// display.
#include "display.h"

#include "get_email.h"
#include "mail_browser.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <memory>
#include <utility>

namespace {
// One red line: a label and the rich text that follows it.
QString red(const QString &label, const QString &html)
{
    return QStringLiteral("<font color=\"#FF0000\">") + label + html + QStringLiteral("</font>");
}

void add_address_line(mail_browser *tber, const QString &address)
{
    tber->add_line(red(QStringLiteral("你的邮箱号码:"), address.toHtmlEscaped()));
}

// Header texts are plain text and escaped; only a mail body is markup.
void add_mail_lines(mail_browser *tber, const MailItem &mail)
{
    tber->add_line(red(QStringLiteral("标题:"), mail.subject.toHtmlEscaped()));
    tber->add_line(red(QStringLiteral("内容:"), mail.body));
    tber->add_line(red(QStringLiteral("发件人:"), mail.sender.toHtmlEscaped()));
    tber->add_line(red(QStringLiteral("收件人:"), mail.recipient.toHtmlEscaped()));
    tber->add_line(red(QStringLiteral("时间:"), mail.date.toHtmlEscaped()));
}

// The mails that the display holds, and those of the fetch whose lines are coming in.
struct mail_watch
{
    QList<MailItem> shown;
    QList<MailItem> coming;
    bool fetching = false; // a fetch's lines are coming in

    void start_fetch()
    {
        coming.clear();
        fetching = true;
    }

    // At the end of a fetch's lines: takes them as shown, and tells whether they hold a mail that
    // was not shown before (a second copy of a mail counts as new).
    bool finish_fetch()
    {
        if (!fetching)
            return false;
        fetching = false;
        QList<MailItem> before = std::exchange(shown, coming);
        for (const MailItem &mail : coming)
            if (!before.removeOne(mail))
                return true;
        return false;
    }
};
} // namespace

void desktop_alert(QWidget *window)
{
    QApplication::alert(window);
}

void send_clear(mail_browser *tber)
{
    tber->wipe();
}

void connect_display(get_email *thread, QPushButton *but, QLineEdit *line_time, mail_browser *tber,
    alert_function alert)
{
    const auto watch = std::make_shared<mail_watch>();
    // A fetch's lines are complete when the countdown starts again or the run fails.
    const auto fetch_shown = [tber, watch, alert] {
        tber->render();
        QWidget *window = tber->window();
        if (watch->finish_fetch() && !window->isActiveWindow())
            alert(window);
    };
    QObject::connect(thread, &get_email::run_started, but, [but] { but->setEnabled(false); });
    QObject::connect(thread, &get_email::address_ready, but, [but, tber](const QString &address) {
        but->setEnabled(false);
        but->setText(QStringLiteral("开始接收邮箱"));
        tber->set_address(address);
        add_address_line(tber, address);
    });
    QObject::connect(
        thread, &get_email::countdown_changed, line_time, [line_time, fetch_shown](int seconds) {
            fetch_shown();
            line_time->setText(QString::number(seconds));
        });
    QObject::connect(thread, &get_email::no_mail_yet, tber, [tber, watch](const QString &address) {
        send_clear(tber);
        add_address_line(tber, address);
        tber->add_line(red(QStringLiteral("服务器还未收到邮件!"), QString()));
        watch->start_fetch();
    });
    QObject::connect(thread, &get_email::mails_begun, tber, [tber, watch](const QString &address) {
        send_clear(tber);
        add_address_line(tber, address);
        watch->start_fetch();
    });
    QObject::connect(thread, &get_email::mail_ready, tber, [tber, watch](const MailItem &mail) {
        add_mail_lines(tber, mail);
        watch->coming.append(mail);
    });
    QObject::connect(thread, &get_email::run_failed, but, [but, fetch_shown] {
        fetch_shown();
        but->setEnabled(true);
    });
}
