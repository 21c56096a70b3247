// The entry points of mail reading: GMime parses the structure, transfer encodings, RFC 2231
// parameters and address lists, after a pre-pass that mends the header blocks real mailers write
// and one that cuts the message before the part past the limit, since GMime builds every part it
// finds before any can be read.
#include "mail/mime.h"

#include "mail/charset.h"
#include "mail/mail_body.h"
#include "mail/mime_parts.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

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
    if (line.size() <= name.size() || g_ascii_strncasecmp(line.data(), name.data(), name.size()))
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

// What a Content-Type field declares: a multipart's boundary, kept as GMime compares it (space
// after it aside), and the part a message/* carries, counted.
std::size_t declared(const std::string &value, std::unordered_set<std::string> &boundaries)
{
    const ref<GMimeContentType> type(g_mime_content_type_parse(parser_options(), value.c_str()));
    if (!type)
        return 0;
    const char *boundary = g_mime_content_type_get_parameter(type.get(), "boundary");
    if (g_mime_content_type_is_type(type.get(), "multipart", "*") && boundary)
        boundaries.emplace(without_trailing_space(boundary));
    return g_mime_content_type_is_type(type.get(), "message", "*");
}

// Where the part after the first `most` would begin, else the text's end. GMime begins a part at
// the top, at a line of "--" and a boundary that a Content-Type before it declares (a closing
// "--" after it ends one), and in a message/* part, for the message it carries. Every such line
// and field is counted wherever it stands, in a body too, so the count is never below GMime's, and
// GMime given the text up to there builds at most `most` parts.
std::size_t end_of_parts(std::string_view text, std::size_t most)
{
    std::unordered_set<std::string> boundaries;
    std::size_t parts = 1;
    for (std::size_t at = 0; at < text.size(); at += line_at(text, at).size()) {
        const std::string_view line = without_trailing_space(line_at(text, at));
        if (line.size() > 2 && line.compare(0, 2, "--") == 0
            && boundaries.count(std::string(line.substr(2))))
            ++parts;
        else if (const std::optional<std::string> value = content_type_at(text, at))
            parts += declared(*value, boundaries);
        if (parts > most)
            return at;
    }
    return text.size();
}

// The message as GMime is to read it: mended, and cut before the part past `most`. `unread` is
// the share of its bytes cut off.
ref<GMimeStream> message_stream(const std::string &raw, std::size_t most, double &unread)
{
    const std::string text = mended(raw);
    const std::size_t end = end_of_parts(text, most);
    unread = end < text.size() ? static_cast<double>(text.size() - end) / text.size() : 0;
    return ref<GMimeStream>(g_mime_stream_mem_new_with_buffer(text.data(), end));
}
} // namespace

stored_mail read_mail(const std::string &raw, const reply_limits &limits)
{
    // Before the first GMime object: event loops that read their first mails at once would
    // otherwise use GMime while another sets it up.
    gmime_ready();
    stored_mail mail;
    double unread = 0;
    const ref<GMimeStream> stream = message_stream(raw, limits.mime_parts, unread);
    const ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    const ref<GMimeMessage> message(
        g_mime_parser_construct_message(parser.get(), parser_options()));
    if (!message)
        return mail;
    GMimeObject *head = GMIME_OBJECT(message.get());
    mail.subject = header_text(head, "Subject");
    mail.from = addresses(head, "From");
    mail.to = addresses(head, "To");
    if (g_mime_message_get_mime_part(message.get()))
        mail.body = served_body(message.get(), limits.body_bytes, unread);
    return served_form(std::move(mail), limits);
}
