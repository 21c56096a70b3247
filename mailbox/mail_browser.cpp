// The mail display: lines are gathered and rendered once per burst of notifications.
#include "mail_browser.h"

#include <QImage>
#include <QTextCursor>
#include <QTextDocument>

mail_browser::mail_browser(QWidget *parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
}

void mail_browser::wipe()
{
    wanted.clear();
    schedule_render();
}

void mail_browser::add_line(const QString &html)
{
    wanted.append(html);
    schedule_render();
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

void mail_browser::schedule_render()
{
    if (render_pending)
        return;
    render_pending = true;
    QMetaObject::invokeMethod(this, &mail_browser::render, Qt::QueuedConnection);
}

void mail_browser::render()
{
    render_pending = false;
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
