// The mail display: a text browser that shows mail markup but never reads or follows by itself
// what it names.
#pragma once

#include <QStringList>
#include <QTextBrowser>
#include <QTextObjectInterface>
#include <QTimer>
#include <QVector>

#include <functional>
#include <optional>

// The browser also lays out the pictures of its documents, so that none is wider than the display.
class mail_browser : public QTextBrowser, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    explicit mail_browser(QWidget *parent = nullptr);

    // Where a click sends a web or mail link: the desktop's handler (QDesktopServices::openUrl)
    // unless another is set; false when nothing took it, which a notice over the window tells.
    using link_opener = std::function<bool(const QUrl &url)>;
    void set_opener(link_opener opener);
    // The service (SERVICE_HOST: host, and port if not 443) whose attachment links a click hands
    // to attachment_clicked instead (attachment_link() tells which they are); none while empty,
    // as it starts.
    void set_service_host(const QString &host);
    // The address the service granted, shown in the display's first line: a double-click on it
    // selects all of it, and the context menu's "复制邮箱地址" copies it. None until it is set.
    void set_address(const QString &address);
    const QString &address() const { return granted; }
    // Puts the address on the clipboard, and on the selection clipboard where there is one.
    void copy_address() const;

    // Empties the display; the lines added after it are shown together by the next render().
    void wipe();
    // Adds one line of rich text as a new paragraph at the end.
    void add_line(const QString &html);
    // Brings the screen up to date now; otherwise lines added to a display that was not wiped
    // follow 50 ms after the first.
    void render();

    // A picture's size: its own, or what the markup asks for, scaled down to the display's width
    // when it is wider, keeping its shape.
    QSizeF intrinsicSize(QTextDocument *doc, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int position,
        const QTextFormat &format) override;

signals:
    // A click on an attachment link of the service: the absolute address to fetch it from.
    void attachment_clicked(const QUrl &url);

protected:
    // Mail markup names no file and no address that is ever loaded; only data: pictures within
    // the caps are decoded.
    QVariant loadResource(int type, const QUrl &name) override;
    // A link's target shows as its tool tip, whatever the mail says.
    bool viewportEvent(QEvent *event) override;
    // Qt's own menu, with "复制邮箱地址" added.
    void contextMenuEvent(QContextMenuEvent *event) override;
    // A double-click on the address selects the whole of it, not the word under the pointer.
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    // Ctrl+Home and Ctrl+End go to the start and the end of the display, as in other readers.
    void keyPressEvent(QKeyEvent *event) override;

private:
    // How the lines shown become those wanted, keeping some: the first `prefix` stay, `inserted`
    // new lines come before the next `kept`, which stay, the lines shown after those go and the
    // lines wanted after them are added at the end.
    struct line_change
    {
        int prefix = 0;
        int inserted = 0;
        int kept = 0;
    };
    // The block at the viewport's top, how far the viewport's top is below the block's, and the
    // selection: what a render keeps in place, in positions of the lines shown.
    struct view_mark
    {
        int top;
        qreal below;
        int anchor;
        int position;
    };

    // A click on a link: an attachment, a link that opens, or nothing.
    void follow(const QUrl &link);
    // The notice that no program of the desktop took a link, with the link.
    void tell_unopened(const QUrl &link);
    // How `from` becomes `to` keeping some of its lines, if it can.
    static std::optional<line_change> change_between(
        const QStringList &from, const QStringList &to);
    void render_later();
    // Sizes the pictures of `doc`, a document of this browser.
    void lay_out_pictures(QTextDocument *doc);
    // Fills a new document with the lines wanted and shows it.
    void show_afresh();
    // Changes only the lines that `change` names, in the document shown.
    void change_in_place(const line_change &change);
    // Inserts lines [from, to) of those wanted at the cursor, each a paragraph of its own, and
    // tells where each starts.
    QVector<int> insert_lines(QTextCursor &cursor, int from, int to) const;
    // The position just after the content of the lines shown before `line`.
    int end_of(int line) const;
    view_mark marked() const;
    // Brings the line at the viewport's top and the selection back where `mark` saw them.
    void restore(const view_mark &mark, const line_change &change);

    // What the display is to hold, and what it holds; a render brings the second to the first
    // by changing only the lines that differ, and not at all when they are equal, so that the
    // line read, the selection and the cursor stay.
    QStringList wanted;
    QStringList shown;
    // Where each line shown starts in the document.
    QVector<int> starts;
    QTimer render_soon;
    bool gathering = false; // the lines wanted since a wipe() wait for render()
    // Pixels of the pictures decoded for the document shown, which holds them until it goes,
    // those of lines changed in place and gone since among them.
    qint64 picture_pixels = 0;
    bool crowded = false; // a picture found no room during the last change in place
    // Where the address stands in the first line of the document shown, if it is there.
    std::optional<std::pair<int, int>> address_span() const;

    link_opener open_link;
    QString service_host;
    QString granted;
};
