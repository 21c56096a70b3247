// Start-up: resources, the application, the window, then the event loop until the window closes.
#include "window.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(ic);
    Q_INIT_RESOURCE(zan);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ic.ico")));
    build_window();
    w->show();
    return QApplication::exec();
}
