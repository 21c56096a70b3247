// Every mail whole, for now.
#include "reply_budget.h"

using nlohmann::json;

nlohmann::json mails_within_budget(const std::vector<stored_mail> &mails, const reply_limits &)
{
    const auto text = [](const std::optional<std::string> &value) {
        return value ? json(*value) : json(nullptr);
    };
    json list = json::array();
    for (const stored_mail &mail : mails)
        list.push_back({ { "subject", text(mail.subject) }, { "body", text(mail.body) },
            { "from", text(mail.from) }, { "to", text(mail.to) }, { "time", mail.time } });
    return list;
}
