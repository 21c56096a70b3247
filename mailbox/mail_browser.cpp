// The mail display: lines are gathered and rendered once per burst of notifications.
#include "mail_browser.h"

#include <QImage>
#include <QTextCursor>
#include <QTextDocument>

mail_browser::mail_browser(QWidget *parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // A fetch's lines arrive as a burst of notifications; render them together.
    render_soon.setSingleShot(true);
    render_soon.setInterval(50);
    connect(&render_soon, &QTimer::timeout, this, &mail_browser::render);
}

void mail_browser::wipe()
{
    wanted.clear();
    if (!render_soon.isActive())
        render_soon.start();
}

void mail_browser::add_line(const QString &html)
{
    wanted.append(html);
    if (!render_soon.isActive())
        render_soon.start();
}

QVariant mail_browser::loadResource(int type, const QUrl &)
{
    // A null answer would let the document read the file itself, so answer with something empty.
    if (type == QTextDocument::ImageResource) {
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QString(QLatin1String(""));
}

void mail_browser::render()
{
    render_soon.stop();
    if (wanted == shown)
        return;
    const bool extends = shown.size() < wanted.size()
            && std::equal(shown.cbegin(), shown.cend(), wanted.cbegin());
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    if (extends) {
        cursor.movePosition(QTextCursor::End);
    } else {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
    }
    for (int i = extends ? shown.size() : 0; i < wanted.size(); ++i) {
        if (!document()->isEmpty())
            cursor.insertBlock();
        cursor.insertHtml(wanted[i]);
    }
    cursor.endEditBlock();
    shown = wanted;
}
