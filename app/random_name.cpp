// The random user name and the check box that asks for one.
#include "random_name.h"

#include "trace.h"
#include "window.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRandomGenerator>

namespace {
void draw(QString &name, QLatin1String alphabet, int times)
{
    QRandomGenerator *generator = QRandomGenerator::global();
    for (int i = 0; i < times; ++i)
        name += alphabet[static_cast<int>(generator->bounded(alphabet.size()))];
}
} // namespace

QString random_name()
{
    QString name;
    draw(name, QLatin1String("abcdefghijklmnopqrstuvwxyz"), 6);
    draw(name, QLatin1String("0123456789"), 5);
    return name;
}

void checkbox()
{
    if (!check->isChecked()) {
        line->setEnabled(true);
        return;
    }
    const QString name = random_name();
    line->setText(name);
    line->setEnabled(false);
    trace(name.toStdString());
}
