// GMime does the decoding: transfer encodings, charsets, RFC 2047 words and multipart structure.
#include "mime.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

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

void init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::optional<std::string> addresses(InternetAddressList *list)
{
    if (!list || internet_address_list_length(list) == 0)
        return std::nullopt;
    const owned_text text(internet_address_list_to_string(list, nullptr, FALSE));
    return std::string(text ? text.get() : "");
}

bool is_attachment(GMimeObject *part)
{
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(part);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// The first text part of this subtype that is not an attachment, depth first.
GMimeTextPart *find_text(GMimeObject *object, const char *subtype)
{
    if (GMIME_IS_MESSAGE_PART(object))
        return nullptr; // a forwarded message is an attachment, not this mail's body
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (GMimeTextPart *found = find_text(g_mime_multipart_get_part(multipart, i), subtype))
                return found;
        return nullptr;
    }
    if (!GMIME_IS_TEXT_PART(object) || is_attachment(object))
        return nullptr;
    GMimeContentType *type = g_mime_object_get_content_type(object);
    return type && g_mime_content_type_is_type(type, "text", subtype) ? GMIME_TEXT_PART(object)
                                                                      : nullptr;
}

std::string text_of(GMimeTextPart *part)
{
    const owned_text text(g_mime_text_part_get_text(part));
    return text ? std::string(text.get()) : std::string();
}
} // namespace

std::string plain_to_html(const std::string &text)
{
    std::string html;
    html.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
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
        case '\r':
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            html += "<br>";
            break;
        case '\n':
            html += "<br>";
            break;
        default:
            html += text[i];
        }
    }
    return html;
}

stored_mail parse_mime(const std::string &raw)
{
    init_once();
    stored_mail mail;
    ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return mail;
    if (const char *subject = g_mime_message_get_subject(message.get()))
        mail.subject = subject;
    mail.from = addresses(g_mime_message_get_from(message.get()));
    mail.to = addresses(g_mime_message_get_to(message.get()));
    GMimeObject *body = g_mime_message_get_mime_part(message.get());
    if (!body)
        return mail;
    if (GMimeTextPart *html = find_text(body, "html"))
        mail.body = text_of(html);
    else if (GMimeTextPart *plain = find_text(body, "plain"))
        mail.body = plain_to_html(text_of(plain));
    return mail;
}
