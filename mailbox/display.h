// The mailbox display: how each notification of the worker changes the window.
#pragma once

class QLineEdit;
class QPushButton;
class get_email;
class mail_browser;

// Empties the mail display.
void send_clear(mail_browser *tber);

// Binds the worker's notifications to their handlers on these widgets, queued to the GUI thread.
void connect_display(get_email *thread, QPushButton *but, QLineEdit *line_time, mail_browser *tber);
