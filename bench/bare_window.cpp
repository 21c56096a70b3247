// The floors: a bare Qt 5 window of the same size, and nothing else; with --text, the same window
// holding a Chinese label and a text browser, so that the CJK font is loaded; with --tick, one
// disabled field as wide as the program's countdown field, whose number counts down every second as
// that field's does.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    auto *grid = new QGridLayout(&window);
    if (mode == "--text") {
        grid->addWidget(new QLabel(QStringLiteral("请输入邮箱用户名:")), 0, 1);
        grid->addWidget(new QTextBrowser, 1, 1);
    }
    QTimer tick;
    if (mode == "--tick") {
        auto *field = new QLineEdit(QStringLiteral("10"));
        field->setEnabled(false);
        field->setFixedWidth(351);
        grid->addWidget(field, 0, 0);
        QObject::connect(&tick, &QTimer::timeout, field, [field] {
            const int n = field->text().toInt();
            field->setText(QString::number(n == 1 ? 10 : n - 1));
        });
        tick.start(1000);
    }
    window.resize(800, 500);
    window.show();
    return QApplication::exec();
}
