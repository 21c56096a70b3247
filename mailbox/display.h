// The mailbox display: how each notification of the worker changes the window.
#pragma once

#include <functional>

class QLineEdit;
class QPushButton;
class QWidget;
class get_email;
class mail_browser;

// Asks the desktop to draw the user's eye to a window.
using alert_function = std::function<void(QWidget *window)>;
// QApplication::alert: the urgency hint on X11, a flashing taskbar button on Windows.
void desktop_alert(QWidget *window);

// Empties the mail display: what follows it shows once the fetch's lines have all come.
void send_clear(mail_browser *tber);

// Binds the worker's notifications to their handlers on these widgets, queued to the GUI thread.
// When a fetch shows a mail that the display did not hold before and the window is not the
// active one, `alert` is called for the window.
void connect_display(get_email *thread, QPushButton *but, QLineEdit *line_time, mail_browser *tber,
    alert_function alert = desktop_alert);
