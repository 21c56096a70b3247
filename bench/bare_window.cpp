// The floor for start-up and memory: a bare Qt 5 window of the same size, and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(800, 500);
    window.show();
    return QApplication::exec();
}
