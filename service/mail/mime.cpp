// The entry points of mail reading: GMime parses the structure, transfer encodings, RFC 2231
// parameters and address lists, after a pre-pass that mends the header blocks real mailers write.
#include "mail/mime.h"

#include "mail/charset.h"
#include "mail/mail_body.h"
#include "mail/mime_parts.h"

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

} // namespace

stored_mail read_mail(const std::string &raw, const reply_limits &limits)
{
    // Before the first GMime object: event loops that read their first mails at once would
    // otherwise use GMime while another sets it up.
    gmime_ready();
    stored_mail mail;
    const std::string message_text = mended(raw);
    const ref<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(message_text.data(), message_text.size()));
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
        mail.body = served_body(message.get(), limits.body_bytes);
    return served_form(std::move(mail), limits);
}
