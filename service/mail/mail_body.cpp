// The body, read part by part within its budget: text parts cut before they are converted, then
// converted, escaped and spaced within what is left; pictures and attachment lines after them.
#include "mail/mail_body.h"

#include "base/ascii.h"
#include "mail/charset.h"
#include "mail/html_body.h"
#include "mail/inline_pictures.h"
#include "mail/mime_parts.h"
#include "mail/plain_text.h"
#include "mail/served_html.h"
#include "protocol/size_text.h"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {
const std::string join = "<br>"; // between the shown parts
// Where each attachment line opens: indented within its mail.
const std::string attachment_block = "<div style=\"margin-left:2em\">";

struct attachment
{
    std::string name, type;
    std::size_t size = 0;
    std::string content_id; // of a part that may be a picture the HTML shows
    GMimePart *part = nullptr;
    bool inline_shown = false;
    // Its bytes kept and linked by this token, or too large for what the mail may keep; listed:
    // its line was among those served.
    std::string token {};
    bool kept = false, too_large = false, listed = false;
};

// What a part shows: HTML, the attachments it names, and the messages forwarded in it.
struct rendering
{
    std::string html;
    bool from_html = false; // an HTML part gave the text
    std::size_t spent = 0; // of the text's budget
    double whole = 0, shown = 0; // bytes of text in the shown parts, and of those shown
    std::vector<attachment> attachments;
    std::map<std::size_t, wanted_picture> pictures; // by placeholder number
    struct forward
    {
        GMimeMessage *message; // owned by the parsed tree
        std::size_t line; // its line among attachments
    };
    std::vector<forward> forwarded;

    void add(rendering &&other)
    {
        if (!other.html.empty() && !html.empty())
            html += join;
        html += other.html;
        from_html = from_html || other.from_html;
        spent += other.spent;
        whole += other.whole;
        shown += other.shown;
        for (const forward &f : other.forwarded)
            forwarded.push_back({ f.message, f.line + attachments.size() });
        std::move(
            other.attachments.begin(), other.attachments.end(), std::back_inserter(attachments));
        pictures.merge(other.pictures);
    }
};

// Forwarded messages shown one inside another at most; a deeper one is an attachment line.
// Each level measures the message it forwards, all the levels under it, so the levels shown
// bound that work to a few times the mail.
constexpr std::size_t deepest_forward = 8;

// The state of one body's reading.
struct reader
{
    std::size_t room; // dumped bytes the text may still take
    std::size_t numbered = 0; // picture placeholders numbered so far
    std::size_t forwards = 0; // forwarded messages shown around the one being read
};

std::size_t less(std::size_t room, std::size_t cost)
{
    return room > cost ? room - cost : 0;
}

// The charset an HTML document names in a <meta> within its first 1024 bytes, as browsers look.
std::string meta_charset(const std::string &html)
{
    const std::string head = ascii_lower(html.substr(0, 1024));
    for (std::size_t meta = head.find("<meta"); meta != std::string::npos;
         meta = head.find("<meta", meta + 5)) {
        const std::size_t end = head.find('>', meta);
        const std::size_t name = head.find("charset", meta);
        if (name == std::string::npos || name > end)
            continue;
        std::size_t at = head.find_first_not_of(" \t\r\n=\"'", name + 7);
        const std::size_t stop = head.find_first_of(" \t\r\n\"';/>", at);
        if (at != std::string::npos && stop != std::string::npos && stop > at)
            return head.substr(at, stop - at);
    }
    return {};
}

// Whether an HTML body shows anything: text outside tags, scripts and styles, or an image.
bool shows_something(std::string_view html)
{
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            const std::string tag = ascii_lower(std::string(html.substr(i + 1, 7)));
            if (tag.rfind("img", 0) == 0)
                return true;
            for (const char *hidden : { "style", "script", "title" })
                if (tag.rfind(hidden, 0) == 0) {
                    const std::size_t close
                        = ascii_lower(std::string(html.substr(i))).find(std::string("</") + hidden);
                    i = close == std::string::npos ? html.size() : i + close;
                }
            const std::size_t end = html.find('>', i);
            if (end == std::string::npos)
                return false;
            i = end;
        } else if (html.compare(i, 6, "&nbsp;") == 0) {
            i += 5;
        } else if (!g_ascii_isspace(html[i])) {
            return true;
        }
    }
    return false;
}

// A text part, its bytes cut to the room before they are read, then read within the room.
rendering render_text(GMimePart *part, bool html, reader &r)
{
    rendering shown;
    shown.from_html = html;
    const std::size_t room = less(r.room, join.size());
    std::size_t whole = 0;
    const std::string bytes = content_bytes(part, room, whole);
    std::string charset = parameter(GMIME_OBJECT(part), "Content-Type", "charset");
    if (charset.empty() && html)
        charset = meta_charset(bytes);
    std::string text = text_to_utf8(bytes, charset);
    const std::string replacement = "\xef\xbf\xbd";
    if (bytes.size() < whole && text.size() >= 3
        && text.compare(text.size() - 3, 3, replacement) == 0)
        text.resize(text.size() - 3); // a character the cut split
    double share = 1;
    if (html) {
        html_reading read = balanced_html(text, room, r.numbered);
        shown.html = std::move(read.html);
        shown.spent = read.size;
        share = read.shown;
        for (wanted_picture &picture : read.pictures)
            shown.pictures.emplace(r.numbered++, std::move(picture));
    } else {
        // Qt's rich text shows <tt> in the proportional font; a font family it resolves.
        const std::string open = "<span style=\"font-family: 'Courier New', monospace\">",
                          close = "</span>";
        const plain_reading read = plain_to_html(text, less(room, open.size() + close.size()));
        if (!read.html.empty()) {
            shown.html = open + read.html + close;
            shown.spent = dumped_bytes(open) + read.size + dumped_bytes(close);
        }
        share = text.empty() ? 1 : static_cast<double>(read.taken) / text.size();
    }
    shown.spent += join.size();
    shown.whole = static_cast<double>(whole);
    shown.shown = bytes.size() * share;
    r.room = less(r.room, shown.spent);
    return shown;
}

rendering render(GMimeObject *object, reader &r);

// The alternative a reader shows: the last HTML one that shows something, else the last one that
// shows something, else the last; each read with the same room, at most three kept at once.
rendering render_alternative(GMimeMultipart *multipart, reader &r)
{
    const std::size_t room = r.room;
    std::optional<rendering> html_shows, shows, last;
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        r.room = room;
        rendering choice = render(g_mime_multipart_get_part(multipart, i), r);
        const bool visible = shows_something(choice.html);
        (visible ? (choice.from_html ? html_shows : shows) : last) = std::move(choice);
    }
    rendering chosen = html_shows ? std::move(*html_shows)
        : shows                   ? std::move(*shows)
        : last                    ? std::move(*last)
                                  : rendering {};
    r.room = less(room, chosen.spent);
    return chosen;
}

rendering render_message_part(GMimeObject *object)
{
    rendering shown;
    GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    std::string name = attachment_name(object);
    if (name.empty() && message)
        name = header_text(GMIME_OBJECT(message), "Subject").value_or("");
    shown.attachments.push_back({ name.empty() ? "转发的邮件" : name, media_type(object),
        message ? message_size(message) : 0, {}, nullptr });
    if (message)
        shown.forwarded.push_back({ message, 0 });
    return shown;
}

rendering render_leaf(GMimeObject *object, reader &r)
{
    if (GMIME_IS_MESSAGE_PART(object))
        return render_message_part(object);
    if (!GMIME_IS_PART(object))
        return {};
    GMimePart *part = GMIME_PART(object);
    const std::string type = media_type(object);
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object);
    const bool attached = disposition && g_mime_content_disposition_is_attachment(disposition);
    if (!attached && (type == "text/plain" || type == "text/html"))
        return render_text(part, type == "text/html", r);
    rendering shown;
    const char *id = g_mime_object_get_content_id(object);
    shown.attachments.push_back(
        { attachment_name(object), type, content_size(part), id ? id : "", part });
    return shown;
}

rendering render(GMimeObject *object, reader &r)
{
    if (!GMIME_IS_MULTIPART(object))
        return render_leaf(object, r);
    GMimeMultipart *multipart = GMIME_MULTIPART(object);
    if (media_type(object) == "multipart/alternative")
        return render_alternative(multipart, r);
    rendering shown;
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        shown.add(render(g_mime_multipart_get_part(multipart, i), r));
    return shown;
}

// At most `most` bytes of the text, whole characters.
std::string clipped(const std::string &text, std::size_t most)
{
    if (text.size() <= most)
        return text;
    while (most > 0 && (static_cast<unsigned char>(text[most]) & 0xC0) == 0x80)
        --most;
    return text.substr(0, most) + "…";
}

// The line over a forwarded message's body that says what it is.
std::string forward_line(GMimeObject *inner)
{
    std::optional<std::string> subject = header_text(inner, "Subject"),
                               sender = addresses(inner, "From");
    for (std::optional<std::string> *text : { &subject, &sender })
        if (*text)
            **text = without_reordering(**text);
    constexpr std::size_t most = 256;
    return "<div>（转发的邮件"
        + (subject ? "：主题「" + escaped_html(clipped(*subject, most)) + "」" : "")
        + (sender ? (subject ? "，发件人 " : "：发件人 ") + escaped_html(clipped(*sender, most))
                  : "")
        + "）</div>";
}

// A message's body; when it shows nothing of its own but forwards a message, that message's body
// under a line that says what was forwarded.
rendering message_body(GMimeMessage *message, reader &r)
{
    GMimeObject *part = g_mime_message_get_mime_part(message);
    rendering shown = part ? render(part, r) : rendering {};
    if (shows_something(shown.html) || shown.forwarded.empty() || r.forwards == deepest_forward)
        return shown;
    ++r.forwards;
    const rendering::forward first = shown.forwarded.front();
    shown.attachments.erase(shown.attachments.begin() + first.line);
    const std::string line = forward_line(GMIME_OBJECT(first.message));
    r.room = less(r.room, dumped_bytes(line));
    rendering forwarded = message_body(first.message, r);
    shown.html = line + forwarded.html;
    shown.from_html = true;
    shown.whole += forwarded.whole;
    shown.shown += forwarded.shown;
    std::move(forwarded.attachments.begin(), forwarded.attachments.end(),
        std::back_inserter(shown.attachments));
    shown.pictures.merge(forwarded.pictures);
    return shown;
}

// 32 random bytes as hex: an address that no one finds by trying.
std::string attachment_token()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes from OpenSSL");
    return hex_text(bytes, sizeof bytes);
}

// Which attachments keep their bytes: in order, each that fits what the mail may still keep, a
// picture shown inline aside. Tokens once made stay, so that a second choice links the same.
void choose_kept(std::vector<attachment> &all, std::size_t most)
{
    std::size_t left = most;
    for (attachment &a : all) {
        a.kept = a.too_large = false;
        if (!a.part || a.inline_shown || most == 0)
            continue;
        a.kept = a.size <= left;
        a.too_large = !a.kept;
        if (!a.kept)
            continue;
        left -= a.size;
        if (a.token.empty())
            a.token = attachment_token();
    }
}

// A kept attachment's name is a link relative to the service that serves the fetch: the service
// does not know the host it is reached by, and the program knows its service. The name is shown
// as its characters come; the download names a file safe to save (mail_api.cpp).
std::string attachment_line(const attachment &a, const std::string &link_path)
{
    const std::string shown
        = a.name.empty() ? std::string("（未命名）") : escaped_html(visible_characters(a.name));
    const std::string name = a.kept ? "<a href=\"" + link_path + a.token
            + (a.name.empty() ? "" : "/" + percent_encoded(a.name)) + "\">" + shown + "</a>"
                                    : shown;
    return attachment_block + "附件：" + name + "（" + escaped_html(a.type) + "，"
        + api::size_text(a.size) + "）" + (a.too_large ? "（附件过大，未保存）" : "") + "</div>";
}

// The attachment lines, after a blank line when text comes before them, as many as fit `room`,
// and one that counts those that do not; the ones listed are marked. Indented, not ruled off: a
// rule would read as the end of the mail, and the list belongs to it.
std::string attachment_lines(
    std::vector<attachment> &all, bool after_text, std::size_t room, const std::string &link_path)
{
    html_budget lines(room);
    const std::string gap = after_text ? "<br>" : "";
    const auto rest = [](std::size_t count) {
        return attachment_block + "（另有 " + std::to_string(count) + " 个附件未列出）</div>";
    };
    std::size_t left_out = 0;
    for (attachment &a : all) {
        a.listed = false;
        if (a.inline_shown)
            continue;
        const std::string line = (lines.size() == 0 ? gap : "") + attachment_line(a, link_path);
        if (left_out == 0 && lines.fits(line, dumped_bytes(rest(all.size())))) {
            lines.add(line);
            a.listed = true;
        } else {
            ++left_out;
        }
    }
    const std::string last = (lines.size() == 0 ? gap : "") + rest(left_out);
    if (left_out > 0 && lines.fits(last)) // in a budget too small for any line, none
        lines.add(last);
    return lines.html;
}

// The data: URI of the mail's picture part with this Content-ID, and that part; none when no
// part has it, or it is too large or no picture by its bytes.
std::string picture_uri_for(
    const std::string &content_id, std::vector<attachment> &attachments, attachment *&part)
{
    for (attachment &a : attachments) {
        if (!a.part || a.content_id != content_id || a.size > inline_picture_bytes)
            continue;
        std::size_t whole = 0;
        const std::string bytes = content_bytes(a.part, inline_picture_bytes, whole);
        const std::string type = picture_type(bytes);
        if (type.empty())
            return {};
        part = &a;
        return picture_uri(type, bytes);
    }
    return {};
}

// The text's dumped bytes with every placeholder as its fallback.
std::size_t cost_with_fallbacks(const rendering &shown)
{
    std::size_t cost = dumped_bytes(shown.html);
    for (const placeholder &p : placeholders(shown.html))
        cost += dumped_bytes(shown.pictures.at(p.number).fallback) - p.length;
    return cost;
}

// The text with each placeholder as its picture while `room` holds beyond the fallbacks, else as
// its fallback.
std::string with_pictures(rendering &shown, std::size_t room)
{
    std::string out;
    std::size_t from = 0;
    for (const placeholder &p : placeholders(shown.html)) {
        out.append(shown.html, from, p.at - from);
        from = p.at + p.length;
        const wanted_picture &wanted = shown.pictures.at(p.number);
        attachment *part = nullptr;
        const std::string uri = picture_uri_for(wanted.content_id, shown.attachments, part);
        std::string tag = shown.html.substr(p.at, p.length);
        const std::size_t src = std::string("<img src=\"").size();
        tag.replace(src, tag.find('"', src) - src, uri);
        const std::size_t extra = less(dumped_bytes(tag), dumped_bytes(wanted.fallback));
        if (!uri.empty() && extra <= room) {
            out += tag;
            room -= extra;
            part->inline_shown = true;
        } else {
            out += wanted.fallback;
        }
    }
    out.append(shown.html, from);
    return out;
}
} // namespace

body_reading served_body(GMimeMessage *message, std::size_t body_bytes, double unread,
    std::size_t attachment_bytes, const std::string &link_path)
{
    const std::size_t note_room = dumped_bytes(cut_note(100, true));
    reader r { less(body_bytes, note_room + body_bytes / 8) };
    rendering shown = message_body(message, r);
    const bool cut = shown.whole - shown.shown >= 0.5 || unread > 0;
    const double text_left_out = (shown.whole - shown.shown) / std::max(shown.whole, 1.0);
    const double left_out = unread + (1 - unread) * text_left_out;
    const std::string note = cut ? cut_note(std::max<std::size_t>(1, left_out * 100), true) : "";
    const bool text = !shown.html.empty();
    const std::size_t rest = less(body_bytes, cost_with_fallbacks(shown) + dumped_bytes(note));
    choose_kept(shown.attachments, attachment_bytes);
    const std::size_t lines
        = dumped_bytes(attachment_lines(shown.attachments, text, rest, link_path));
    const std::string body = with_pictures(shown, less(rest, lines)) + note;
    const std::size_t size = dumped_bytes(body);
    choose_kept(shown.attachments, attachment_bytes); // the pictures shown inline keep nothing
    const std::string after
        = attachment_lines(shown.attachments, text, less(body_bytes, size), link_path);
    body_reading read { body + after, size + dumped_bytes(after), {} };
    for (const attachment &a : shown.attachments) {
        if (!a.kept || !a.listed) // a line left out links nothing: its bytes would be unreachable
            continue;
        std::size_t whole = 0;
        auto bytes = std::make_shared<const std::string>(
            content_bytes(a.part, std::numeric_limits<std::size_t>::max(), whole));
        read.attachments.push_back({ a.token, a.name, a.type, std::move(bytes) });
    }
    return read;
}
