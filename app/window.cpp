// Builds the main window: widgets in their grid cells, in the order start-up creates them.
#include "window.h"

#include "attachment_saver.h"
#include "display.h"
#include "donation.h"
#include "get_email.h"
#include "mail_browser.h"
#include "random_name.h"
#include "service_client.h"
#include "settings.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTranslator>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#endif

QWidget *w;
QGridLayout *gbox;
mail_browser *tber;
QLineEdit *line;
QLabel *mail;
QCheckBox *check;
QLabel *lable_text;
QLabel *lable_time;
QLineEdit *line_time;
QPushButton *but;
QPushButton *but2;
get_email *thread;
attachment_saver *saver;

QPoint centred_top_left(const QRect &frame, const QRect &available)
{
    QRect moved = frame;
    moved.moveCenter(available.center());
    return moved.topLeft();
}

void leave_opengl_unloaded()
{
    // Qt reads an empty value as unset too.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
}

void use_qt_translations()
{
    auto *qt_texts = new QTranslator(qApp);
    if (qt_texts->load(
            QStringLiteral("qtbase_zh_CN"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt_texts);
}

void start_clicked()
{
    thread->start_run(line->text());
}

namespace {
// On X11 another client can destroy the window (XDestroyWindow, as `xdotool windowclose` does);
// Qt would go on without it, so the event loop ends as when the window is closed.
class window_destroyed : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &type, void *message, long *) override
    {
#if __has_include(<xcb/xcb.h>)
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_destroy_notify_event_t *>(message);
        if ((event->response_type & ~0x80) == XCB_DESTROY_NOTIFY
            && event->window == w->internalWinId())
            QCoreApplication::quit();
#else
        Q_UNUSED(type)
        Q_UNUSED(message)
#endif
        return false;
    }
};
} // namespace

int run_window()
{
    // The worker and the downloads must not outlive the event loop: a wait or a request under way
    // ends at once, and a download leaves no file.
    const QMetaObject::Connection stopping
        = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
              thread->stop();
              saver->stop();
          });
    window_destroyed destroyed;
    qApp->installNativeEventFilter(&destroyed);
    w->show();
    const int status = QApplication::exec();
    qApp->removeNativeEventFilter(&destroyed);
    QObject::disconnect(stopping);
    return status;
}

void build_window(const service_settings &settings, const std::vector<std::string> &headers,
    std::chrono::milliseconds tick, alert_function alert)
{
    w = new QWidget;
    w->setWindowTitle(QStringLiteral("临时邮箱-关闭后失效"));
    w->setWindowIcon(QIcon(QStringLiteral(":/ic.ico")));
    w->setGeometry(500, 500, 800, 500);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        w->move(centred_top_left(w->frameGeometry(), screen->availableGeometry()));

    gbox = new QGridLayout(w);
    tber = new mail_browser(w);
    line = new QLineEdit(w);
    line->setToolTip(QStringLiteral("请输入英文字符和数字大于6个字符"));
    mail = new QLabel(QString::fromUtf8(built_in::site), w);
    check = new QCheckBox(QStringLiteral("随机用户名"), w);
    QObject::connect(check, &QCheckBox::stateChanged, check, [] { checkbox(); });
    lable_text = new QLabel(QStringLiteral("请输入邮箱用户名:"), w);
    lable_time = new QLabel(QStringLiteral("定时刷新邮箱(10秒):"), w);
    line_time = new QLineEdit(w);
    line_time->setEnabled(false);
    line_time->setText(QStringLiteral("10"));
    // The session's cookies go with the attachments' downloads too.
    const std::shared_ptr<cookie_jar> jar = make_cookie_jar();
    thread = new get_email(settings, headers, tick, jar);
    saver = new attachment_saver(settings, headers, jar, w);
    tber->set_service_host(QString::fromStdString(settings.host));
    // Queued: the save dialog opens once the click has been handled.
    QObject::connect(tber, &mail_browser::attachment_clicked, saver, &attachment_saver::save,
        Qt::QueuedConnection);
    but = new QPushButton(QStringLiteral("开始申请"), w);
    QObject::connect(but, &QPushButton::clicked, but, [] { start_clicked(); });
    // Enter in the name field is a click, which a disabled button ignores.
    QObject::connect(line, &QLineEdit::returnPressed, but, &QPushButton::click);
    but2 = new QPushButton(QStringLiteral("捐赠"), w);
    QObject::connect(but2, &QPushButton::clicked, but2, [] { wxbox_click(); });
    connect_display(thread, but, line_time, tber, std::move(alert));

    gbox->addWidget(lable_text, 0, 1);
    gbox->addWidget(line, 0, 2);
    gbox->addWidget(mail, 0, 3);
    gbox->addWidget(check, 0, 4);
    gbox->addWidget(but, 0, 5);
    gbox->addWidget(lable_time, 1, 1);
    gbox->addWidget(line_time, 1, 2);
    gbox->addWidget(but2, 1, 3);
    gbox->addWidget(tber, 2, 1, 1, 5);
}
