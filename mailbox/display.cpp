// The display handlers: the start button, the countdown field and the red lines of the mail
// display.
#include "display.h"

#include "get_email.h"
#include "mail_browser.h"

#include <QLineEdit>
#include <QPushButton>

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
} // namespace

void send_clear(mail_browser *tber)
{
    tber->wipe();
}

void connect_display(get_email *thread, QPushButton *but, QLineEdit *line_time, mail_browser *tber)
{
    QObject::connect(thread, &get_email::run_started, but, [but] { but->setEnabled(false); });
    QObject::connect(thread, &get_email::address_ready, but, [but, tber](const QString &address) {
        but->setEnabled(false);
        but->setText(QStringLiteral("开始接收邮箱"));
        add_address_line(tber, address);
    });
    // A fetch's lines are complete when the countdown starts again or the run fails.
    QObject::connect(
        thread, &get_email::countdown_changed, line_time, [line_time, tber](int seconds) {
            tber->render();
            line_time->setText(QString::number(seconds));
        });
    QObject::connect(thread, &get_email::no_mail_yet, tber, [tber](const QString &address) {
        send_clear(tber);
        add_address_line(tber, address);
        tber->add_line(red(QStringLiteral("服务器还未收到邮件!"), QString()));
    });
    QObject::connect(thread, &get_email::mails_begun, tber, [tber](const QString &address) {
        send_clear(tber);
        add_address_line(tber, address);
    });
    QObject::connect(thread, &get_email::mail_ready, tber,
        [tber](const MailItem &mail) { add_mail_lines(tber, mail); });
    QObject::connect(thread, &get_email::run_failed, but, [but, tber] {
        tber->render();
        but->setEnabled(true);
    });
}
