// The mail display: lines are gathered and rendered once per burst of notifications.
#include "mail_browser.h"

#include <QImage>
#include <QPointer>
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
    render_later();
}

void mail_browser::add_line(const QString &html)
{
    wanted.append(html);
    render_later();
}

void mail_browser::render_later()
{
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
    const bool extends
        = shown.size() < wanted.size() && std::equal(shown.cbegin(), shown.cend(), wanted.cbegin());
    if (extends && wanted.size() - shown.size() <= 25) {
        append_lines(document(), wanted, shown.size());
    } else {
        // A document that no view lays out yet fills several times faster; the view then lays
        // it out once.
        auto *fresh = new QTextDocument(this); // its resources are asked of this browser
        fresh->setDefaultFont(document()->defaultFont());
        fresh->setDefaultStyleSheet(document()->defaultStyleSheet());
        fresh->setDocumentMargin(document()->documentMargin());
        fresh->setUndoRedoEnabled(false);
        append_lines(fresh, wanted, 0);
        const QPointer<QTextDocument> old = document(); // the first one goes with setDocument()
        setDocument(fresh);
        if (old && old->parent() == this)
            delete old;
    }
    shown = wanted;
}

void mail_browser::append_lines(QTextDocument *target, const QStringList &lines, int from)
{
    QTextCursor cursor(target);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    for (int i = from; i < lines.size(); ++i) {
        if (!target->isEmpty())
            cursor.insertBlock();
        cursor.insertHtml(lines[i]);
    }
    cursor.endEditBlock();
}
