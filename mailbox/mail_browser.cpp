// The mail display: lines are gathered and rendered once per burst of notifications; data: pictures
// are decoded within caps, and only web and mail links open, on a click, but for the service's
// attachment links, which are handed on.
#include "mail_browser.h"

#include "attachment.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

namespace {
// One picture within these caps, and the pictures of one display within the last: a mail cannot
// fill the memory with pictures that compress well.
constexpr int picture_bytes = 512 * 1024;
constexpr int picture_side = 4096;
constexpr qint64 display_pixels = qint64(picture_side) * picture_side;
// A longer link target is cut short in its tool tip.
constexpr int tip_length = 200;

QImage blank_picture()
{
    QImage blank(1, 1, QImage::Format_ARGB32);
    blank.fill(Qt::transparent);
    return blank;
}

QByteArray without_spaces(QByteArray text)
{
    text.replace(' ', QByteArray()).replace('\t', QByteArray());
    return text.replace('\n', QByteArray()).replace('\r', QByteArray());
}

// The bytes of a data: URL whose media type is a picture type that Qt reads, and the format to
// read them in; empty when it is anything else.
QByteArray data_bytes(const QUrl &url, QByteArray &format)
{
    static const QByteArrayList picture_types
        = { "image/png", "image/jpeg", "image/gif", "image/webp" };
    if (url.scheme() != QLatin1String("data"))
        return {};
    const QByteArray encoded = url.toEncoded(QUrl::RemoveScheme);
    const int comma = encoded.indexOf(',');
    if (comma < 0)
        return {};
    const QByteArrayList header = QByteArray::fromPercentEncoding(encoded.left(comma)).split(';');
    const QByteArray type = header.first().trimmed().toLower();
    const QByteArrayList formats = picture_types.contains(type)
        ? QImageReader::imageFormatsForMimeType(type)
        : QByteArrayList();
    if (formats.isEmpty())
        return {};
    format = formats.first();
    const QByteArray data = QByteArray::fromPercentEncoding(encoded.mid(comma + 1));
    if (header.size() < 2 || header.last().trimmed().toLower() != "base64")
        return data;
    const auto decoded = QByteArray::fromBase64Encoding(
        without_spaces(data), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// The picture that a data: URL holds, decoded in memory, or a null image when it holds none within
// the caps; `pixels` is what the display may still take, and `crowded` tells that it took too many.
QImage data_picture(const QUrl &url, qint64 pixels, bool &crowded)
{
    QByteArray format;
    QByteArray bytes = data_bytes(url, format);
    if (bytes.isEmpty() || bytes.size() > picture_bytes)
        return {};
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false); // the declared type or nothing
    const QSize size = reader.size(); // from the header, before anything is decoded
    if (!size.isValid() || size.width() > picture_side || size.height() > picture_side)
        return {};
    if (qint64(size.width()) * size.height() > pixels) {
        crowded = true;
        return {};
    }
    return reader.read();
}

QImage picture_in(QTextDocument *doc, const QTextFormat &format)
{
    const QUrl name(format.toImageFormat().name());
    return doc->resource(QTextDocument::ImageResource, name).value<QImage>();
}

// Web and mail links go to the desktop's handler; any other scheme could run or read something.
bool opens(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

// A link's target as written in the mail, as plain text on one line.
QString link_tip(const QString &target)
{
    const QString shown
        = target.size() > tip_length ? target.left(tip_length - 1) + QChar(0x2026) : target;
    return QStringLiteral("<p style=\"white-space:nowrap\">") + shown.toHtmlEscaped()
        + QStringLiteral("</p>");
}
} // namespace

mail_browser::mail_browser(QWidget *parent)
    : QTextBrowser(parent),
      open_link([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &mail_browser::follow);
    setUndoRedoEnabled(false); // lines changed in place would stay in it
    lay_out_pictures(document());
    // A fetch's lines arrive as a burst of notifications; render them together.
    render_soon.setSingleShot(true);
    render_soon.setInterval(50);
    connect(&render_soon, &QTimer::timeout, this, &mail_browser::render);
}

void mail_browser::set_opener(link_opener opener)
{
    open_link = std::move(opener);
}

void mail_browser::set_service_host(const QString &host)
{
    service_host = host;
}

void mail_browser::set_address(const QString &address)
{
    granted = address;
}

void mail_browser::copy_address() const
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(granted, QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setText(granted, QClipboard::Selection);
}

std::optional<std::pair<int, int>> mail_browser::address_span() const
{
    if (granted.isEmpty())
        return std::nullopt;
    const QTextBlock first = document()->firstBlock();
    const int at = first.text().indexOf(granted);
    if (at < 0)
        return std::nullopt;
    return std::pair { first.position() + at, first.position() + at + int(granted.size()) };
}

void mail_browser::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    QAction *copy = new QAction(QStringLiteral("复制邮箱地址"), menu);
    copy->setEnabled(!granted.isEmpty());
    connect(copy, &QAction::triggered, this, &mail_browser::copy_address);
    const QList<QAction *> own = menu->actions();
    menu->insertAction(own.isEmpty() ? nullptr : own.first(), copy);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void mail_browser::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTextBrowser::mouseDoubleClickEvent(event);
    const int clicked = cursorForPosition(event->pos()).position();
    const auto span = address_span();
    if (!span || clicked < span->first || clicked > span->second)
        return;
    QTextCursor cursor(document());
    cursor.setPosition(span->first);
    cursor.setPosition(span->second, QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    if (QGuiApplication::clipboard()->supportsSelection()) // as a double-click on X11 does
        QGuiApplication::clipboard()->setText(granted, QClipboard::Selection);
}

void mail_browser::keyPressEvent(QKeyEvent *event)
{
    if (event->modifiers() == Qt::ControlModifier
        && (event->key() == Qt::Key_Home || event->key() == Qt::Key_End)) {
        QScrollBar *bar = verticalScrollBar();
        bar->setValue(event->key() == Qt::Key_Home ? bar->minimum() : bar->maximum());
        return;
    }
    QTextBrowser::keyPressEvent(event);
}

void mail_browser::follow(const QUrl &link)
{
    // A relative link that names no attachment stays unopened: opens() wants a scheme and a host.
    if (const std::optional<QUrl> attachment = attachment_link(link, service_host))
        emit attachment_clicked(*attachment);
    else if (opens(link) && open_link && !open_link(link))
        tell_unopened(link);
}

void mail_browser::tell_unopened(const QUrl &link)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("无法打开链接"),
        QStringLiteral("桌面上没有能打开这个链接的程序。"), QMessageBox::Close, this);
    box->setInformativeText(link.toDisplayString());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

void mail_browser::wipe()
{
    wanted.clear();
    render_soon.stop();
    gathering = true; // a fetch's lines follow: shown in part, they would move what is read
}

void mail_browser::add_line(const QString &html)
{
    wanted.append(html);
    if (!gathering)
        render_later();
}

void mail_browser::render_later()
{
    if (!render_soon.isActive())
        render_soon.start();
}

QVariant mail_browser::loadResource(int type, const QUrl &name)
{
    // A null answer would let the document read the file itself, so answer with something empty.
    if (type != QTextDocument::ImageResource)
        return QString(QLatin1String(""));
    const QImage picture = data_picture(name, display_pixels - picture_pixels, crowded);
    if (picture.isNull())
        return blank_picture();
    picture_pixels += qint64(picture.width()) * picture.height();
    return picture;
}

bool mail_browser::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QString target = anchorAt(help->pos());
        if (!target.isEmpty()) {
            QToolTip::showText(help->globalPos(), link_tip(target), viewport());
            return true;
        }
        QToolTip::hideText(); // the pointer has left the link; a title of the mail may show
    }
    return QTextBrowser::viewportEvent(event);
}

QSizeF mail_browser::intrinsicSize(QTextDocument *doc, int, const QTextFormat &format)
{
    const QTextImageFormat markup = format.toImageFormat();
    const QSizeF own = picture_in(doc, format).size();
    QSizeF size = own;
    const bool wide = markup.hasProperty(QTextFormat::ImageWidth);
    const bool high = markup.hasProperty(QTextFormat::ImageHeight);
    if (wide)
        size = { markup.width(),
            high ? markup.height() : own.height() * markup.width() / own.width() };
    else if (high)
        size = { own.width() * markup.height() / own.height(), markup.height() };
    const qreal room = doc->textWidth() - 2 * doc->documentMargin();
    if (room > 0 && size.width() > room)
        size = { room, size.height() * room / size.width() };
    return size;
}

void mail_browser::drawObject(
    QPainter *painter, const QRectF &rect, QTextDocument *doc, int, const QTextFormat &format)
{
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform); // most are scaled down, if at all
    painter->drawImage(rect, picture_in(doc, format));
    painter->restore();
}

void mail_browser::lay_out_pictures(QTextDocument *doc)
{
    doc->documentLayout()->registerHandler(QTextFormat::ImageObject, this);
}

void mail_browser::render()
{
    render_soon.stop();
    gathering = false;
    if (wanted == shown)
        return;
    const std::optional<line_change> change = change_between(shown, wanted);
    if (!change) {
        show_afresh();
        return;
    }
    const view_mark mark = marked();
    // Many new lines fill a new document faster than the one shown.
    const bool many = wanted.size() - change->prefix - change->kept > 25;
    crowded = false;
    if (!many)
        change_in_place(*change);
    // The pictures of lines gone stay in the document until it goes: a new picture that finds
    // no room beside them gets it in a new document.
    if (many || crowded)
        show_afresh();
    restore(mark, *change);
}

std::optional<mail_browser::line_change> mail_browser::change_between(
    const QStringList &from, const QStringList &to)
{
    line_change change;
    const auto [old_line, new_line]
        = std::mismatch(from.cbegin(), from.cend(), to.cbegin(), to.cend());
    change.prefix = int(old_line - from.cbegin());
    if (change.prefix == 0 && !from.isEmpty())
        return std::nullopt; // another display
    if (old_line == from.cend() || new_line == to.cend())
        return change; // lines added at the end, or the last ones gone
    const auto kept = std::find(new_line, to.cend(), *old_line);
    if (kept == to.cend())
        return std::nullopt;
    change.inserted = int(kept - new_line);
    change.kept = int(std::mismatch(old_line, from.cend(), kept, to.cend()).first - old_line);
    return change;
}

void mail_browser::show_afresh()
{
    // A document that no view lays out yet fills several times faster; the view then lays it
    // out once.
    auto *fresh = new QTextDocument(this); // its resources are asked of this browser
    fresh->setDefaultFont(document()->defaultFont());
    fresh->setDefaultStyleSheet(document()->defaultStyleSheet());
    fresh->setDocumentMargin(document()->documentMargin());
    fresh->setUndoRedoEnabled(false);
    picture_pixels = 0;
    QTextCursor cursor(fresh);
    cursor.beginEditBlock();
    starts = insert_lines(cursor, 0, wanted.size());
    cursor.endEditBlock();
    lay_out_pictures(fresh);
    const QPointer<QTextDocument> old = document(); // the first one goes with setDocument()
    setDocument(fresh);
    if (old && old->parent() == this)
        delete old;
    shown = wanted;
}

void mail_browser::change_in_place(const line_change &change)
{
    const int kept_end = change.prefix + change.kept;
    const int added_from = kept_end + change.inserted;
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.setPosition(end_of(kept_end));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    starts.resize(kept_end);
    starts += insert_lines(cursor, added_from, wanted.size());
    const int length = document()->characterCount();
    cursor.setPosition(end_of(change.prefix));
    const QVector<int> inserted
        = insert_lines(cursor, change.prefix, change.prefix + change.inserted);
    const int shift = document()->characterCount() - length;
    cursor.endEditBlock();
    QVector<int> after = starts.mid(change.prefix);
    for (int &start : after)
        start += shift;
    starts = starts.mid(0, change.prefix) + inserted + after;
    shown = wanted;
}

QVector<int> mail_browser::insert_lines(QTextCursor &cursor, int from, int to) const
{
    QVector<int> at;
    for (int i = from; i < to; ++i) {
        // A new block takes the formats of the one before it, whose margins, list or font a
        // mail's markup may have set: each line starts from none.
        if (i > 0)
            cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        at << cursor.position();
        cursor.insertHtml(wanted[i]);
    }
    return at;
}

int mail_browser::end_of(int line) const
{
    if (line >= starts.size())
        return document()->characterCount() - 1;
    return qMax(0, starts[line] - 1); // no separator comes before the first line
}

mail_browser::view_mark mail_browser::marked() const
{
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    layout->documentSize(); // a new document may still be laid out in steps
    const QTextBlock top = cursorForPosition(QPoint(0, 0)).block();
    const qreal top_y = layout->blockBoundingRect(top).top();
    const QTextCursor cursor = textCursor();
    return { top.position(), verticalScrollBar()->value() - top_y, cursor.anchor(),
        cursor.position() };
}

void mail_browser::restore(const view_mark &mark, const line_change &change)
{
    // Positions before the new lines stay, those of the lines kept move by what came before
    // them, and those of the lines gone end up at the end of the lines kept.
    const int before = end_of(change.prefix);
    const int shift = end_of(change.prefix + change.inserted) - before;
    const int kept_end = end_of(change.prefix + change.inserted + change.kept);
    const auto moved = [&](int position) {
        return position <= before ? position : qMin(position + shift, kept_end);
    };
    QTextCursor cursor(document());
    cursor.setPosition(moved(mark.anchor));
    cursor.setPosition(moved(mark.position), QTextCursor::KeepAnchor);
    setTextCursor(cursor); // scrolls to the cursor, so before the scroll position is set
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    const QTextBlock top = document()->findBlock(moved(mark.top));
    layout->documentSize(); // the scroll bar's range is that of the whole document
    verticalScrollBar()->setValue(qRound(layout->blockBoundingRect(top).top() + mark.below));
}
