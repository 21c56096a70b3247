// Every mail whole, for now.
#include "reply_budget.h"

using nlohmann::json;

nlohmann::json mails_within_budget(const std::vector<mail_ptr> &mails, const reply_limits &)
{
    const auto text = [](const std::optional<std::string> &value) {
        return value ? json(*value) : json(nullptr);
    };
    json list = json::array();
    for (const mail_ptr &mail : mails)
        list.push_back({ { "subject", text(mail->subject) }, { "body", text(mail->body) },
            { "from", text(mail->from) }, { "to", text(mail->to) }, { "time", mail->time } });
    return list;
}
