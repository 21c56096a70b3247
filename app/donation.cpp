// The donation dialog: the picture at 430 by 430 with a close button laid over it.
#include "donation.h"

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

void wxbox_click()
{
    QDialog dialog;
    dialog.setWindowFlags(Qt::CustomizeWindowHint);
    dialog.resize(430, 430);

    auto *lable3 = new QLabel(&dialog);
    // Scaled once, straight to the screen's pixels, so that it stays as sharp as it can at 200 %.
    const qreal ratio = dialog.devicePixelRatioF();
    QPixmap picture
        = QPixmap(QStringLiteral(":/wx.jpg")).scaled(qRound(430 * ratio), qRound(430 * ratio));
    picture.setDevicePixelRatio(ratio);
    lable3->setPixmap(picture);
    lable3->adjustSize();

    auto *but_close = new QPushButton(QStringLiteral("关闭"), &dialog);
    but_close->setGeometry(286, 30, 50, 30);
    QObject::connect(but_close, &QPushButton::clicked, &dialog, &QDialog::close);
    but_close->setStyleSheet(
        QStringLiteral("QPushButton{color:black}QPushButton:hover{color:red}"
                       "QPushButton{background-color:rgb(78,255,255)}QPushButton{border:2px}"
                       "QPushButton{border-radius:10px}"));

    dialog.setWindowTitle(QStringLiteral("赞助作者"));
    dialog.exec();
}
