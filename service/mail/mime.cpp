// GMime parses the structure, transfer encodings, RFC 2231 parameters and address lists; header
// text goes through our RFC 2047 step (encoded_words.h says why) and every text through
// text_to_utf8, so that no byte is dropped unmarked.
#include "mail/mime.h"

#include "mail/charset.h"
#include "mail/encoded_words.h"

#include <gmime/gmime.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {
struct unref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template<typename T> using ref = std::unique_ptr<T, unref>;

struct gfree
{
    void operator()(gpointer p) const { g_free(p); }
};
using owned_text = std::unique_ptr<char, gfree>;

GMimeParserOptions *parser_options()
{
    static GMimeParserOptions *options = [] {
        gmime_ready();
        GMimeParserOptions *o = g_mime_parser_options_new();
        g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
        return o;
    }();
    return options;
}

// Format options that write CRLF line ends, as mail carries them.
GMimeFormatOptions *dos_lines()
{
    static GMimeFormatOptions *options = [] {
        GMimeFormatOptions *o = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
        return o;
    }();
    return options;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = g_ascii_tolower(c);
    return text;
}

std::string escaped(std::string_view text)
{
    std::string html;
    for (const char c : text) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '"':
            html += "&quot;";
            break;
        default:
            html += c;
        }
    }
    return html;
}

// --- The message's start, mended before GMime reads it ---

bool is_field(std::string_view line)
{
    std::size_t name = 0;
    while (name < line.size() && line[name] > ' ' && line[name] < 127 && line[name] != ':')
        ++name;
    std::size_t colon = name;
    while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t'))
        ++colon;
    return name > 0 && colon < line.size() && line[colon] == ':';
}

// Lines inside a header block that are no field and that readers skip, as Python's email does: an
// mbox "From " line anywhere in it, and a line that begins with a colon (a field without a name),
// with the lines folded under it.
bool skipped_in_headers(std::string_view line)
{
    return line.rfind("From ", 0) == 0 || line.front() == ':';
}

// The top-level header block as GMime can read it: the lines readers skip dropped, a first field
// that begins with a space unindented (GMime reads no message at all otherwise), a blank line put
// before the first other line that is no header field (a preamble or a boundary right after the
// headers, which GMime would read as more headers), and NUL bytes, which would end a header, as
// U+FFFD.
std::string mended(const std::string &raw)
{
    std::string out;
    out.reserve(raw.size() + 2);
    std::size_t at = 0;
    bool first = true, skipping = false;
    while (at < raw.size()) {
        const std::size_t newline = raw.find('\n', at);
        const std::size_t next = newline == std::string::npos ? raw.size() : newline + 1;
        std::string line = raw.substr(at, next - at);
        std::string_view content(line);
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
            content.remove_suffix(1);
        if (content.empty())
            break;
        const bool indented = content.front() == ' ' || content.front() == '\t';
        if (first && indented) {
            line.erase(0, line.find_first_not_of(" \t"));
            skipping = !is_field(line);
        } else if (!indented) {
            skipping = skipped_in_headers(content);
            if (!skipping && !is_field(content)) {
                out += "\r\n";
                break;
            }
        }
        at = next;
        if (skipping)
            continue;
        first = false;
        for (std::size_t nul = line.find('\0'); nul != std::string::npos; nul = line.find('\0'))
            line.replace(nul, 1, "\xef\xbf\xbd");
        out += line;
    }
    out.append(raw, at, std::string::npos);
    return out;
}

// --- Headers ---

std::optional<std::string> raw_header(GMimeObject *object, const char *name)
{
    GMimeHeader *header
        = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
    if (!header)
        return std::nullopt;
    const char *raw = g_mime_header_get_raw_value(header);
    return std::string(raw ? raw : "");
}

std::optional<std::string> header_text(GMimeObject *object, const char *name)
{
    const std::optional<std::string> raw = raw_header(object, name);
    return raw ? std::optional(decode_header_text(*raw)) : std::nullopt;
}

// Whether each mailbox, in groups too, has an address with an '@' (GMime takes a lone name for an
// address without a domain).
bool every_mailbox_has_an_address(InternetAddressList *list)
{
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            if (!every_mailbox_has_an_address(
                    internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address))))
                return false;
            continue;
        }
        const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (!addr || !std::strchr(addr, '@'))
            return false;
    }
    return true;
}

// The address list as GMime formats it; where GMime finds no address in it (a name and a bare
// address, a lone name), the header's decoded text, so that nothing is lost.
std::optional<std::string> addresses(GMimeObject *object, const char *name)
{
    const std::optional<std::string> raw = raw_header(object, name);
    if (!raw)
        return std::nullopt;
    const std::string quoted = decode_header_words_quoted(*raw);
    const ref<InternetAddressList> list(
        internet_address_list_parse(parser_options(), quoted.c_str()));
    if (list && internet_address_list_length(list.get()) > 0
        && every_mailbox_has_an_address(list.get())) {
        const owned_text text(internet_address_list_to_string(list.get(), nullptr, FALSE));
        return std::string(text ? text.get() : "");
    }
    return decode_header_text(*raw);
}

// A parameter of a Content-Type or Content-Disposition header: RFC 2231 by GMime, RFC 2047 words
// inside it by our step.
std::string parameter(GMimeObject *object, const char *header, const char *name)
{
    const std::optional<std::string> raw = raw_header(object, header);
    const std::size_t semicolon = raw ? raw->find(';') : std::string::npos;
    if (semicolon == std::string::npos)
        return {};
    const std::string decoded = decode_header_words_quoted(raw->substr(semicolon + 1));
    GMimeParamList *list = g_mime_param_list_parse(parser_options(), decoded.c_str());
    if (!list)
        return {};
    GMimeParam *param = g_mime_param_list_get_parameter(list, name);
    std::string value = param && g_mime_param_get_value(param) ? g_mime_param_get_value(param) : "";
    g_object_unref(list);
    return value;
}

// The name a part gives itself: its Content-Disposition's filename, else its Content-Type's name.
std::string attachment_name(GMimeObject *object)
{
    std::string name = parameter(object, "Content-Disposition", "filename");
    return name.empty() ? parameter(object, "Content-Type", "name") : name;
}

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c <= ' ' || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c))
            return false;
    return true;
}

// "type/subtype" in lower case; a type that is not of that form (a bare "text", "<html>") is
// text/plain, as RFC 2045 says.
std::string media_type(GMimeObject *object)
{
    const std::optional<std::string> raw = raw_header(object, "Content-Type");
    if (raw) {
        const std::string value = lower(decode_header_text(*raw));
        const std::string type = value.substr(0, value.find(';'));
        const std::size_t slash = type.find('/');
        const auto trimmed = [](std::string_view part) {
            const std::size_t first = part.find_first_not_of(" \t");
            return first == std::string_view::npos
                ? std::string_view()
                : part.substr(first, part.find_last_not_of(" \t") - first + 1);
        };
        if (slash == std::string::npos || !is_token(trimmed(type.substr(0, slash)))
            || !is_token(trimmed(type.substr(slash + 1))))
            return "text/plain";
    }
    GMimeContentType *type = g_mime_object_get_content_type(object);
    if (!type)
        return "text/plain";
    return lower(std::string(g_mime_content_type_get_media_type(type)) + "/"
        + g_mime_content_type_get_media_subtype(type));
}

// --- Parts ---

std::string content_bytes(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    const ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    const GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char *>(bytes->data), bytes->len);
}

std::size_t content_size(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return 0;
    const ref<GMimeStream> counter(g_mime_stream_null_new());
    const gint64 written = g_mime_data_wrapper_write_to_stream(content, counter.get());
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

// The charset an HTML document names in a <meta> within its first 1024 bytes, as browsers look.
std::string meta_charset(const std::string &html)
{
    const std::string head = lower(html.substr(0, 1024));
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

std::string part_text(GMimePart *part, bool html)
{
    const std::string bytes = content_bytes(part);
    std::string charset = parameter(GMIME_OBJECT(part), "Content-Type", "charset");
    if (charset.empty() && html)
        charset = meta_charset(bytes);
    return text_to_utf8(bytes, charset);
}

// Whether an HTML body shows anything: text outside tags, scripts and styles, or an image.
bool shows_something(std::string_view html)
{
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            const std::string tag = lower(std::string(html.substr(i + 1, 7)));
            if (tag.rfind("img", 0) == 0)
                return true;
            for (const char *hidden : { "style", "script", "title" })
                if (tag.rfind(hidden, 0) == 0) {
                    const std::size_t close
                        = lower(std::string(html.substr(i))).find(std::string("</") + hidden);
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

std::string size_text(std::size_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " 字节";
    const bool mega = bytes >= 1024 * 1024;
    const std::size_t tenths = bytes * 10 / (mega ? 1024 * 1024 : 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + (mega ? " MB" : " KB");
}

std::string attachment_line(const std::string &name, const std::string &type, std::size_t size)
{
    return "<div>附件：" + (name.empty() ? std::string("（未命名）") : escaped(name)) + "（"
        + escaped(type) + "，" + size_text(size) + "）</div>";
}

// What a part shows: HTML, the attachments it names, and the messages forwarded in it.
struct rendering
{
    std::string html;
    bool from_html = false; // an HTML part gave the text
    std::vector<std::string> attachments; // one line each, HTML
    struct forward
    {
        GMimeMessage *message; // owned by the parsed tree
        std::size_t line; // its line among attachments
    };
    std::vector<forward> forwarded;

    void add(rendering &&other)
    {
        if (!other.html.empty() && !html.empty())
            html += "<br>";
        html += other.html;
        from_html = from_html || other.from_html;
        for (const forward &f : other.forwarded)
            forwarded.push_back({ f.message, f.line + attachments.size() });
        attachments.insert(attachments.end(), other.attachments.begin(), other.attachments.end());
    }
};

rendering render(GMimeObject *object);

// The alternative a reader shows: the last HTML one that shows something, else the last one that
// shows something, else the last.
rendering render_alternative(GMimeMultipart *multipart)
{
    std::vector<rendering> choices;
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        choices.push_back(render(g_mime_multipart_get_part(multipart, i)));
    if (choices.empty())
        return {};
    for (const bool want_html : { true, false })
        for (auto choice = choices.rbegin(); choice != choices.rend(); ++choice)
            if ((choice->from_html || !want_html) && shows_something(choice->html))
                return std::move(*choice);
    return std::move(choices.back());
}

rendering render_leaf(GMimeObject *object)
{
    rendering shown;
    const std::string type = media_type(object);
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object);
    const bool attached = disposition && g_mime_content_disposition_is_attachment(disposition);
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        const std::string subject
            = message ? header_text(GMIME_OBJECT(message), "Subject").value_or("") : "";
        std::string name = attachment_name(object);
        if (name.empty())
            name = subject.empty() ? "转发的邮件" : subject;
        const ref<GMimeStream> counter(g_mime_stream_null_new());
        const gint64 size = message
            ? g_mime_object_write_to_stream(GMIME_OBJECT(message), dos_lines(), counter.get())
            : 0;
        shown.attachments.push_back(attachment_line(name, type, size > 0 ? size : 0));
        if (message)
            shown.forwarded.push_back({ message, 0 });
        return shown;
    }
    if (!GMIME_IS_PART(object))
        return shown;
    GMimePart *part = GMIME_PART(object);
    if (!attached && (type == "text/plain" || type == "text/html")) {
        shown.from_html = type == "text/html";
        const std::string text = part_text(part, shown.from_html);
        shown.html = shown.from_html ? text : plain_to_html(text);
        return shown;
    }
    shown.attachments.push_back(attachment_line(attachment_name(object), type, content_size(part)));
    return shown;
}

rendering render(GMimeObject *object)
{
    if (!GMIME_IS_MULTIPART(object))
        return render_leaf(object);
    GMimeMultipart *multipart = GMIME_MULTIPART(object);
    if (media_type(object) == "multipart/alternative")
        return render_alternative(multipart);
    rendering shown;
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        shown.add(render(g_mime_multipart_get_part(multipart, i)));
    return shown;
}

// A message's body; when it shows nothing of its own but forwards a message, that message's body
// under a line that says what was forwarded.
rendering message_body(GMimeMessage *message)
{
    GMimeObject *part = g_mime_message_get_mime_part(message);
    rendering shown = part ? render(part) : rendering {};
    if (shows_something(shown.html) || shown.forwarded.empty())
        return shown;
    const rendering::forward first = shown.forwarded.front();
    shown.attachments.erase(shown.attachments.begin() + first.line);
    GMimeObject *inner = GMIME_OBJECT(first.message);
    rendering forwarded = message_body(first.message);
    const std::optional<std::string> subject = header_text(inner, "Subject"),
                                     sender = addresses(inner, "From");
    shown.html = "<div>（转发的邮件" + (subject ? "：主题「" + escaped(*subject) + "」" : "")
        + (sender ? (subject ? "，发件人 " : "：发件人 ") + escaped(*sender) : "") + "）</div>"
        + forwarded.html;
    shown.from_html = true;
    shown.attachments.insert(
        shown.attachments.end(), forwarded.attachments.begin(), forwarded.attachments.end());
    return shown;
}
} // namespace

std::string plain_to_html(std::string_view text)
{
    std::string html;
    html.reserve(text.size() + text.size() / 8);
    std::size_t column = 0; // characters since the line's start
    bool after_space = true; // at a line's start, a space would collapse as well
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            html += "<br>";
            column = 0;
            after_space = true;
            continue;
        }
        if (c == ' ' || c == '\t') {
            const std::size_t spaces = c == '\t' ? 8 - column % 8 : 1;
            for (std::size_t s = 0; s < spaces; ++s) {
                html += after_space ? "&nbsp;" : " ";
                after_space = true;
            }
            column += spaces;
            continue;
        }
        after_space = false;
        column += (static_cast<unsigned char>(c) & 0xC0) != 0x80; // UTF-8 lead bytes
        if (c == '&' || c == '<' || c == '>' || c == '"')
            html += escaped(std::string_view(&c, 1));
        else
            html += c;
    }
    return html;
}

stored_mail parse_mime(const std::string &raw)
{
    stored_mail mail;
    const std::string message_text = mended(raw);
    GMimeParserOptions *options = parser_options();
    const ref<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(message_text.data(), message_text.size()));
    const ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    const ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    if (!message)
        return mail;
    GMimeObject *head = GMIME_OBJECT(message.get());
    mail.subject = header_text(head, "Subject");
    mail.from = addresses(head, "From");
    mail.to = addresses(head, "To");
    if (!g_mime_message_get_mime_part(message.get()))
        return mail;
    const rendering shown = message_body(message.get());
    std::string body = shown.html;
    if (!shown.attachments.empty() && !body.empty())
        body += "<hr>";
    for (const std::string &line : shown.attachments)
        body += line;
    mail.body = body;
    return mail;
}
