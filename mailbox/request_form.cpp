// The requests' headers and forms, and the reading of their replies.
#include "request_form.h"

#include "service_settings.h"

#include <QByteArray>

std::vector<std::string> make_headers(const std::string &host)
{
    return {
        "Host: " + host,
        "Origin: https://" + host,
        "Referer: https://" + host + "/mail.html",
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/79.0.3945.88 Safari/537.36",
    };
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>> &fields)
{
    const auto encode = [](const std::string &text) {
        // Qt leaves "-._~" alone; the form keeps '*' and ' ' and encodes '~'.
        QByteArray bytes = QByteArray::fromStdString(text).toPercentEncoding("* ", "~");
        return bytes.replace(' ', '+').toStdString();
    };
    std::string body;
    for (const auto &[name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += encode(name) + '=' + encode(value);
    }
    return body;
}

nlohmann::json read_reply(const std::string &body, int max_depth)
{
    using nlohmann::json;
    const auto bounded = [max_depth](int depth, json::parse_event_t event, json &) {
        if ((event == json::parse_event_t::object_start
                || event == json::parse_event_t::array_start)
            && depth >= max_depth)
            throw mailbox_error(
                "reply is nested deeper than " + std::to_string(max_depth) + " levels");
        return true;
    };
    json reply;
    try {
        reply = json::parse(body, bounded);
    } catch (const json::exception &e) { // a syntax error, or a number too large for a double
        throw mailbox_error(std::string("reply is not JSON: ") + e.what());
    }
    if (!reply.is_object())
        throw mailbox_error(std::string("reply is not a JSON object but ") + reply.type_name());
    return reply;
}

std::string message_of(const nlohmann::json &reply)
{
    const auto msg = reply.find("msg");
    return msg != reply.end() && msg->is_string() ? msg->get<std::string>() : std::string();
}
