// A mail's served form, written once.
#include "base/stored_mail.h"

#include "base/json_text.h"

using nlohmann::json;

namespace {
// The texts' keys after the body's, each with the comma before it.
constexpr std::string_view later_text_keys[] = { ",\"from\":", ",\"subject\":", ",\"to\":" };

std::optional<std::string> text_field(const json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return found->get<std::string>();
}
} // namespace

std::size_t counted_bytes(std::size_t json_bytes)
{
    constexpr std::size_t overhead = 24; // a list entry's count and its place in a store
    return json_bytes + overhead;
}

std::size_t counted_bytes(const kept_attachment &a)
{
    // Its token in the mail's index and the store's (on Redis, two hash fields and the token in
    // its mail's list), and the allocator's rounding of a small file: a file of 1 byte costs Redis
    // some 650 bytes with its link (measured with bench/attachment_memory.py --size 1).
    constexpr std::size_t overhead = 512;
    return (a.bytes ? a.bytes->size() : 0) + a.name.size() + a.type.size() + overhead;
}

namespace {
void append_text_or_null(std::string &out, const std::optional<std::string> &text)
{
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}
} // namespace

stored_mail stored_form(const parsed_mail &mail)
{
    // Written straight out, in the order that json_text's sorted keys gave and the tests' digests
    // hold: body, from, subject, time, to.
    std::string json;
    json.reserve(64 + (mail.body ? mail.body->size() : 0)
        + (mail.subject ? mail.subject->size() : 0) + (mail.from ? mail.from->size() : 0)
        + (mail.to ? mail.to->size() : 0));
    json += "{\"body\":";
    append_text_or_null(json, mail.body);
    json += ",\"from\":";
    append_text_or_null(json, mail.from);
    json += ",\"subject\":";
    append_text_or_null(json, mail.subject);
    json += ",\"time\":" + std::to_string(mail.time) + ",\"to\":";
    append_text_or_null(json, mail.to);
    json += '}';
    stored_mail served { std::move(json), 0, mail.attachments };
    served.bytes = counted_bytes(served.json.size());
    for (const kept_attachment &a : served.attachments)
        served.bytes += counted_bytes(a);
    return served;
}

std::optional<parsed_mail> parsed_form(std::string_view text)
{
    const json object = json::parse(text, nullptr, false);
    if (!object.is_object() || !object.value("time", json()).is_number_integer())
        return std::nullopt;
    for (const char *name : { "subject", "body", "from", "to" })
        if (object.contains(name) && !object[name].is_string() && !object[name].is_null())
            return std::nullopt;
    return parsed_mail { text_field(object, "subject"), text_field(object, "body"),
        text_field(object, "from"), text_field(object, "to"), object["time"].get<std::int64_t>() };
}

bool holds_every_key(std::string_view object)
{
    if (object.substr(0, body_key.size()) != body_key || object.back() != '}')
        return false;
    for (const std::string_view key : later_text_keys)
        if (object.find(key) == std::string_view::npos)
            return false;
    return true;
}

std::string without_absent_texts(std::string_view object)
{
    std::string out(object);
    for (const std::string_view key : later_text_keys) {
        const std::string absent = std::string(key) + "null";
        if (const std::size_t at = out.find(absent); at != std::string::npos)
            out.erase(at, absent.size());
    }
    // The body's key last, since its comma goes with it: "{" stays before the next key.
    const std::string absent_body = std::string(body_key) + "null,";
    if (out.compare(0, absent_body.size(), absent_body) == 0)
        out.replace(0, absent_body.size(), "{");
    return out;
}
