// Start-up: resources, the application, the window, then the event loop until the window closes.
#include "window.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(ic);
    Q_INIT_RESOURCE(zan);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ic.ico")));
    const std::vector<std::string> headers = make_headers(built_in_settings().host);
    build_window(built_in_settings(), headers);
    return run_window();
}
