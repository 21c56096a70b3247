// The main window: its program-wide widgets, reached by name, and how start-up builds them.
#pragma once

#include "display.h"
#include "service_settings.h"

#include <QRect>

#include <chrono>
#include <string>
#include <vector>

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class attachment_saver;
class get_email;
class mail_browser;

extern QWidget *w;
extern QGridLayout *gbox;
extern mail_browser *tber;
extern QLineEdit *line;
extern QLabel *mail;
extern QCheckBox *check;
extern QLabel *lable_text;
extern QLabel *lable_time;
extern QLineEdit *line_time;
extern QPushButton *but;
extern QPushButton *but2;
extern get_email *thread;
extern attachment_saver *saver; // a child of the window

// Where a window's frame goes so that its centre meets the centre of `available`.
QPoint centred_top_left(const QRect &frame, const QRect &available);

// Before the application object: the window paints in software, so on X11 Qt is told not to
// load the OpenGL stack, unless QT_XCB_GL_INTEGRATION already says what to load.
void leave_opengl_unloaded();

// After the application object: Qt's own texts, such as the fields' context menus, in Simplified
// Chinese like the program's, whatever the locale; in English where Qt's catalog is not installed.
void use_qt_translations();

// Creates the window, its widgets and the mailbox worker in start-up order, and wires them.
// `alert` draws the user's eye to the window when a new mail shows while another is active.
void build_window(const service_settings &settings, const std::vector<std::string> &headers,
    std::chrono::milliseconds tick = std::chrono::seconds(1), alert_function alert = desktop_alert);

// Shows the window and runs the event loop until it is closed, or destroyed by another X11
// client; the worker and the downloads are stopped on the way out. Returns the loop's status.
int run_window();

// The start button's click: hands the user name to the mailbox worker.
void start_clicked();
