// The mail display: a text browser that shows mail markup but never reads or follows what it names.
#pragma once

#include <QStringList>
#include <QTextBrowser>
#include <QTimer>

class mail_browser : public QTextBrowser
{
    Q_OBJECT
public:
    explicit mail_browser(QWidget *parent = nullptr);

    // Empties the display.
    void wipe();
    // Adds one line of rich text as a new paragraph at the end.
    void add_line(const QString &html);
    // Brings the screen up to date now; otherwise it follows 50 ms after the first change.
    void render();

protected:
    // Mail markup names no file and no address that is ever loaded.
    QVariant loadResource(int type, const QUrl &name) override;

private:
    void render_later();
    // Adds lines from `from` on as new paragraphs at the end, as QTextEdit::append does.
    static void append_lines(QTextDocument *target, const QStringList &lines, int from);

    // What the display is to hold, and what it holds; a render brings the second to the first
    // in one edit, and not at all when they are equal, so scroll position and selection survive.
    QStringList wanted;
    QStringList shown;
    QTimer render_soon;
};
