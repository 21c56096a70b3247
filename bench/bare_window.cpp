// The floors for start-up and memory: a bare Qt 5 window of the same size, and nothing else; with
// --text, the same window holding a Chinese label and a text browser, so that the CJK font is loaded.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QTextBrowser>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    if (argc > 1 && QByteArray(argv[1]) == "--text") {
        auto *grid = new QGridLayout(&window);
        grid->addWidget(new QLabel(QStringLiteral("请输入邮箱用户名:")), 0, 1);
        grid->addWidget(new QTextBrowser, 1, 1);
    }
    window.resize(800, 500);
    window.show();
    return QApplication::exec();
}
