// One mail as it is shown, and its making from a mail object of a fetch reply.
#pragma once

#include <QMetaType>
#include <QString>

#include <nlohmann/json_fwd.hpp>

struct MailItem
{
    QString subject, body, sender, recipient;
    QString date; // "%Y-%m-%d", local time
};
Q_DECLARE_METATYPE(MailItem)

// The same mail: all five texts equal.
bool operator==(const MailItem &a, const MailItem &b);

// A text field unchanged, a whole number as its digits, absent or null as "None", anything else
// as its compact JSON; `time` as the local date "%Y-%m-%d" (fraction dropped), today when absent
// or null.
// Throws mailbox_error when the mail is not an object or its time is unusable.
MailItem to_mail_item(const nlohmann::json &mail);
