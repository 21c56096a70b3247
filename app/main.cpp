// Start-up: resources, the application, the window, then the event loop until the window closes.
#include "window.h"

#include "request_form.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(ic);
    Q_INIT_RESOURCE(zan);
    // Scale the window, the grid and the dialog with the screen; pictures at the device's pixels.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    leave_opengl_unloaded();
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/ic.ico")));
    use_qt_translations();
    const std::vector<std::string> headers = make_headers(built_in_settings().host);
    build_window(built_in_settings(), headers);
    return run_window();
}
