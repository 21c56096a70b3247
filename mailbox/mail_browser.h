// The mail display: a text browser that shows mail markup but never reads or follows by itself
// what it names.
#pragma once

#include <QStringList>
#include <QTextBrowser>
#include <QTextObjectInterface>
#include <QTimer>

// The browser also lays out the pictures of its documents, so that none is wider than the display.
class mail_browser : public QTextBrowser, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    explicit mail_browser(QWidget *parent = nullptr);

    // Empties the display.
    void wipe();
    // Adds one line of rich text as a new paragraph at the end.
    void add_line(const QString &html);
    // Brings the screen up to date now; otherwise it follows 50 ms after the first change.
    void render();

    // A picture's size: its own, or what the markup asks for, scaled down to the display's width
    // when it is wider, keeping its shape.
    QSizeF intrinsicSize(QTextDocument *doc, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int position,
        const QTextFormat &format) override;

protected:
    // Mail markup names no file and no address that is ever loaded; only data: pictures within
    // the caps are decoded.
    QVariant loadResource(int type, const QUrl &name) override;
    // A link's target shows as its tool tip, whatever the mail says.
    bool viewportEvent(QEvent *event) override;

private:
    void render_later();
    // Sizes the pictures of `doc`, a document of this browser.
    void lay_out_pictures(QTextDocument *doc);
    // Adds lines from `from` on as new paragraphs at the end, as QTextEdit::append does.
    static void append_lines(QTextDocument *target, const QStringList &lines, int from);

    // What the display is to hold, and what it holds; a render brings the second to the first
    // in one edit, and not at all when they are equal, so scroll position and selection survive.
    QStringList wanted;
    QStringList shown;
    QTimer render_soon;
    // Pixels of the pictures decoded for the document shown, which holds them until it goes.
    qint64 picture_pixels = 0;
};
