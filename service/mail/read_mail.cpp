// The entry points of mail reading: GMime parses the structure, transfer encodings, RFC 2231
// parameters and address lists, after a pre-pass that mends the header blocks real mailers write
// and one that cuts the message before the part past the limit and drops the header fields past
// theirs, since GMime builds every part and field it finds before any can be read.
#include "mail/read_mail.h"

#include "base/ascii.h"
#include "mail/charset.h"
#include "mail/mail_body.h"
#include "mail/mime_parts.h"
#include "mail/served_html.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

namespace {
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
        std::string_view line(raw.data() + at, next - at), content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
            content.remove_suffix(1);
        if (content.empty())
            break;
        const bool indented = content.front() == ' ' || content.front() == '\t';
        if (first && indented) {
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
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
        append_nul_marked(out, line);
    }
    out.append(raw, at, std::string::npos);
    return out;
}

std::string_view line_at(std::string_view text, std::size_t at)
{
    const std::size_t newline = text.find('\n', at);
    return text.substr(at, newline == std::string_view::npos ? newline : newline + 1 - at);
}

std::string_view without_trailing_space(std::string_view text)
{
    while (!text.empty()
        && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'
            || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The value of a Content-Type field that starts this line, unfolded; none for another line.
std::optional<std::string> content_type_at(std::string_view text, std::size_t at)
{
    const std::string_view line = line_at(text, at), name = "content-type";
    // The first byte alone first: nearly every line starts something else.
    if (line.size() <= name.size() || (line.front() | 0x20) != 'c'
        || g_ascii_strncasecmp(line.data(), name.data(), name.size()))
        return std::nullopt;
    const std::size_t colon = line.find_first_not_of(" \t", name.size());
    if (colon == std::string_view::npos || line[colon] != ':')
        return std::nullopt;
    std::string value(line.substr(colon + 1));
    for (at += line.size(); at < text.size() && (text[at] == ' ' || text[at] == '\t');) {
        const std::string_view folded = line_at(text, at);
        value += folded;
        at += folded.size();
    }
    value.erase(
        std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }),
        value.end());
    return value;
}

// A header field's line with its name as GMime is to read it (mime_parts.h says why).
std::string field_as_read(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_field(line))
        return std::string(line);
    const std::string_view name = without_trailing_space(line.substr(0, colon));
    return name_as_read(name) + std::string(line.substr(name.size()));
}

// Whether a field of the message's own header block is one that reading asks GMime for, or that
// GMime reads to find the body: the others (Received, Date, Message-ID, DKIM and the like, most of
// a real mail's header) would only be parsed into objects and freed unread.
bool read_at_top(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_field(line))
        return true; // nothing known is dropped
    const std::string name = ascii_lower(without_trailing_space(line.substr(0, colon)));
    return name == "subject" || name == "from" || name == "to" || name == "mime-version"
        || name.compare(0, 8, "content-") == 0;
}

// What a Content-Type field declares: a multipart's boundary, kept as GMime compares it (space
// after it aside) with whether its parts carry messages unless they say otherwise (a digest's
// do), and the part a message/* carries, counted.
using boundaries = std::unordered_map<std::string, bool>;
std::size_t declared(const std::string &value, boundaries &known)
{
    const ref<GMimeContentType> type(g_mime_content_type_parse(parser_options(), value.c_str()));
    if (!type)
        return 0;
    const char *boundary = g_mime_content_type_get_parameter(type.get(), "boundary");
    if (g_mime_content_type_is_type(type.get(), "multipart", "*") && boundary)
        known.emplace(without_trailing_space(boundary),
            g_mime_content_type_is_type(type.get(), "multipart", "digest"));
    return g_mime_content_type_is_type(type.get(), "message", "*");
}

// The header block that a walk through the text is in, if any, and whether the part it heads
// carries a message, whose header block follows this one's blank line: a message/* part, or in a
// digest a part that declares no type.
struct header_block
{
    bool open = true, typed = false, message = false, in_digest = false;

    void type(bool carries)
    {
        typed = true;
        message = message || carries;
    }
    void end() { *this = { message || (!typed && in_digest) }; }
};

// The text as GMime is to read it: cut before the part after the first `mime_parts`, and the
// header fields after the first `header_fields` of the whole message dropped, since GMime keeps
// some 500 bytes for each field it reads, a hundred times a short one. GMime begins a part at the
// top, at a line of "--" and a boundary that a Content-Type before it declares (a closing "--"
// after it ends one), and in a part that carries a message, for the message; each part begins
// with a header block, which a blank line ends. Every such line and field is counted wherever it
// stands, in a body too, so the counts are never below GMime's. `unread` is the share cut off.
std::string within_limits(std::string_view text, const read_limits &limits, double &unread)
{
    boundaries known;
    header_block block;
    std::size_t parts = 1, fields = 0, at = 0;
    bool in_top_block = true, unread_field = false;
    std::string kept;
    for (std::string_view line; at < text.size(); at += line.size()) {
        line = line_at(text, at);
        const std::string_view bare = without_trailing_space(line);
        const auto boundary = bare.size() > 2 && bare.compare(0, 2, "--") == 0
            ? known.find(std::string(bare.substr(2)))
            : known.end();
        const bool blank = line == "\n" || line == "\r\n";
        if (boundary != known.end()) {
            ++parts;
            in_top_block = false;
            block = { true, false, false, boundary->second };
        } else if (const std::optional<std::string> value = content_type_at(text, at)) {
            const std::size_t carried = declared(*value, known);
            parts += carried;
            if (block.open)
                block.type(carried);
        } else if (block.open && blank) {
            in_top_block = false;
            block.end();
        }
        if (parts > limits.mime_parts)
            break;
        const bool in_fields = block.open && boundary == known.end() && !blank;
        const bool field = in_fields && line.front() != ' ' && line.front() != '\t';
        fields += field;
        if (field)
            unread_field = in_top_block && !read_at_top(line);
        if (in_fields && unread_field)
            continue; // with the lines folded under it
        if (field && fields <= limits.header_fields)
            kept += field_as_read(line);
        else if (!in_fields || fields <= limits.header_fields)
            kept += line;
    }
    unread = at < text.size() ? static_cast<double>(text.size() - at) / text.size() : 0;
    return kept;
}

// The charset labels that the text names where GMime converts as it reads, in the parameters of
// Content-Type and Content-Disposition: encoded words ("=?label?") and RFC 2231 values
// ("*=label'"), the first `most` distinct ones.
std::vector<std::string_view> charsets_named(std::string_view text, std::size_t most)
{
    constexpr std::size_t longest = 40;
    std::vector<std::string_view> named;
    for (const auto &[opening, closing] : { std::pair("=?", '?'), std::pair("*=", '\'') }) {
        for (std::size_t at = text.find(opening);
             at != std::string_view::npos && named.size() < most; at = text.find(opening, at + 2)) {
            const std::string_view rest = text.substr(at + 2, longest);
            const std::string_view label = rest.substr(0, rest.find(closing));
            if (label.empty() || label.size() == rest.size()
                || label.find_first_of(" \t\r\n\"=;") != std::string_view::npos
                || std::find(named.begin(), named.end(), label) != named.end())
                continue;
            named.push_back(label);
        }
    }
    return named;
}

// The converters from the charsets the text names where GMime converts, kept open before it
// reads them: GMime opens and closes a converter for each parameter it decodes, and with its
// module loaded that costs a lookup, not a load. Twelve, as we and as GMime name them, with the
// fallbacks, fit what a thread keeps.
void keep_converters_for_gmime(std::string_view text)
{
    for (const std::string_view label : charsets_named(text, 12))
        keep_converters_for(label);
}

// The message as GMime is to read it: mended and within the limits.
ref<GMimeStream> message_stream(const std::string &raw, const read_limits &limits, double &unread)
{
    const std::string text = within_limits(mended(raw), limits, unread);
    keep_converters_for_gmime(text);
    return ref<GMimeStream>(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
}
} // namespace

parsed_mail read_mail(
    const std::string &raw, const read_limits &reading, const reply_limits &served)
{
    // Before the first GMime object: event loops that read their first mails at once would
    // otherwise use GMime while another sets it up.
    gmime_ready();
    parsed_mail mail;
    double unread = 0;
    const ref<GMimeStream> stream = message_stream(raw, reading, unread);
    const ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    const ref<GMimeMessage> message(
        g_mime_parser_construct_message(parser.get(), parser_options()));
    if (!message)
        return mail;
    GMimeObject *head = GMIME_OBJECT(message.get());
    mail.subject = header_text(head, "Subject");
    mail.from = addresses(head, "From");
    mail.to = addresses(head, "To");
    for (std::optional<std::string> *text : { &mail.subject, &mail.from, &mail.to })
        if (*text)
            **text = without_reordering(**text);
    std::optional<std::size_t> body_size;
    if (g_mime_message_get_mime_part(message.get())) {
        body_reading body = served_body(message.get(), served.body_bytes, unread,
            reading.attachment_bytes, reading.attachment_path);
        // The writers' count is the dump's for valid UTF-8, which their text is; other text is
        // measured as the dump replaces its bytes.
        if (g_utf8_validate_len(body.html.data(), body.html.size(), nullptr))
            body_size = body.size;
        mail.body = std::move(body.html);
        mail.attachments = std::move(body.attachments);
    }
    parsed_mail shown = served_form(std::move(mail), served, body_size);
    // A body cut further leaves out a link: the bytes it named are not kept.
    auto &kept = shown.attachments;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                   [&](const kept_attachment &a) {
                       return !shown.body || shown.body->find(a.token) == std::string::npos;
                   }),
        kept.end());
    return shown;
}
