// GMime objects read: header texts through our RFC 2047 step (encoded_words.h says why), address
// lists (but the plainest, read as they stand) and parameters through GMime's parsers, contents
// through its data wrappers.
#include "mail/mime_parts.h"

#include "base/ascii.h"
#include "mail/charset.h"
#include "mail/encoded_words.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {
struct gfree
{
    void operator()(gpointer p) const { g_free(p); }
};
using owned_text = std::unique_ptr<char, gfree>;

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

bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c <= ' ' || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c))
            return false;
    return true;
}

// The fields that GMime decodes or parses as it builds a message, each with a converter a word.
const char *const decoded_by_gmime[] = { "subject", "from", "sender", "reply-to", "to", "cc", "bcc",
    "resent-from", "resent-sender", "resent-reply-to", "resent-to", "resent-cc", "resent-bcc" };
} // namespace

std::string name_as_read(std::string_view name)
{
    std::string read(name);
    if (read.empty())
        return read;
    const std::string lower = ascii_lower(read);
    if (read.front() == '~')
        read.front() = '`';
    else if (std::find(std::begin(decoded_by_gmime), std::end(decoded_by_gmime), lower)
        != std::end(decoded_by_gmime))
        read.front() = '~';
    return read;
}

void gmime_ready()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

GMimeParserOptions *parser_options()
{
    static GMimeParserOptions *options = [] {
        gmime_ready();
        GMimeParserOptions *o = g_mime_parser_options_new();
        g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
        g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
        return o;
    }();
    return options;
}

std::optional<std::string> raw_header(GMimeObject *object, const char *name)
{
    GMimeHeader *header = g_mime_header_list_get_header(
        g_mime_object_get_header_list(object), name_as_read(name).c_str());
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

// The plainest address lists, which GMime's parse and format give back as they came: mailboxes
// "local@domain" or "Name Words <local@domain>", of letters, digits and a few marks only, one
// space between words, joined by "," and at most one space. For those the reading is the text,
// trimmed, with ", " between mailboxes; for any other, nullopt, and GMime reads it.
class plain_address_list
{
public:
    explicit plain_address_list(std::string_view raw) : text(trimmed(raw)) { }

    std::optional<std::string> read()
    {
        std::string out;
        out.reserve(text.size() + 8);
        for (;;) {
            if (!mailbox(out))
                return std::nullopt;
            if (!take(','))
                break;
            take(' ');
            out += ", ";
        }
        return at == text.size() ? std::optional(std::move(out)) : std::nullopt;
    }

private:
    static std::string_view trimmed(std::string_view raw)
    {
        const std::size_t first = raw.find_first_not_of(" \t\r\n");
        return first == std::string_view::npos
            ? std::string_view()
            : raw.substr(first, raw.find_last_not_of(" \t\r\n") - first + 1);
    }
    static bool word_char(char c) { return g_ascii_isalnum(c) || c == '-' || c == '_' || c == '+'; }
    static bool name_char(char c) { return word_char(c) || c == '\''; }

    bool take(char c)
    {
        if (at >= text.size() || text[at] != c)
            return false;
        ++at;
        return true;
    }
    // A run of bytes for which `in` holds, at least one; its length.
    template<typename In> std::size_t run(In in)
    {
        const std::size_t from = at;
        while (at < text.size() && in(text[at]))
            ++at;
        return at - from;
    }
    // Runs of `in` joined by single `joint` bytes, and nothing else; whether there were.
    template<typename In> bool joined_runs(In in, char joint)
    {
        do
            if (!run(in))
                return false;
        while (at + 1 < text.size() && text[at] == joint && in(text[at + 1]) && take(joint));
        return true;
    }
    bool address(std::string &out)
    {
        const std::size_t from = at;
        if (!joined_runs(word_char, '.') || !take('@') || !joined_runs(word_char, '.'))
            return false;
        const std::size_t after_at = text.find('@', from) + 1;
        const std::string_view domain = text.substr(after_at, at - after_at);
        if (domain.find('_') != std::string_view::npos || domain.find('+') != std::string_view::npos
            || domain.find("xn--") != std::string_view::npos)
            return false; // past what GMime's IDN step gives back as it came
        out.append(text.substr(from, at - from));
        return true;
    }
    bool mailbox(std::string &out)
    {
        const std::size_t from = at;
        if (address(out))
            return true;
        at = from;
        if (!joined_runs(name_char, ' ') || !take(' ') || !take('<'))
            return false;
        out.append(text.substr(from, at - from));
        if (!address(out) || !take('>'))
            return false;
        out += '>';
        return true;
    }

    std::string_view text;
    std::size_t at = 0;
};

// The address list as GMime formats it; where GMime finds no address in it (a name and a bare
// address, a lone name), the header's decoded text, so that nothing is lost.
std::optional<std::string> addresses(GMimeObject *object, const char *name)
{
    const std::optional<std::string> raw = raw_header(object, name);
    if (!raw)
        return std::nullopt;
    if (std::optional<std::string> plain = plain_address_list(*raw).read())
        return plain;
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

// "type/subtype" in lower case; a type that is not of that form (a bare "text", "<html>") is
// text/plain, as RFC 2045 says.
std::string media_type(GMimeObject *object)
{
    const std::optional<std::string> raw = raw_header(object, "Content-Type");
    if (raw) {
        const std::string value = ascii_lower(decode_header_text(*raw));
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
    return ascii_lower(std::string(g_mime_content_type_get_media_type(type)) + "/"
        + g_mime_content_type_get_media_subtype(type));
}

std::string content_bytes(GMimePart *part, std::size_t most, std::size_t &whole)
{
    whole = 0;
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    const ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    const GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    whole = bytes->len;
    return std::string(
        reinterpret_cast<const char *>(bytes->data), std::min<std::size_t>(bytes->len, most));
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

std::size_t message_size(GMimeMessage *message)
{
    const ref<GMimeStream> counter(g_mime_stream_null_new());
    const gint64 size
        = g_mime_object_write_to_stream(GMIME_OBJECT(message), dos_lines(), counter.get());
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}
