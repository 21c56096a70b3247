// Mail objects to MailItems, with every value of a hostile reply handled.
#include "mail_item.h"

#include "service_settings.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include <cmath>

using nlohmann::json;

namespace {
// Turns one mail object into the five texts of a MailItem, throwing mailbox_error when the mail is
// no object or its time cannot be used. to_mail_item checks the type first, then field_text and
// mail_date read their keys through find, which gives nullptr for an absent key and for null
// alike. No state is kept between calls.
const json *find(const json &mail, const char *key)
{
    const auto at = mail.find(key);
    return at == mail.end() || at->is_null() ? nullptr : &*at;
}

// Seconds since 1970 of 0001-01-01 and of 9999-12-31 23:59:59 UTC, widened by a day for time zones.
constexpr double earliest = -62135596800.0 - 86400;
constexpr double latest = 253402300799.0 + 86400;

// Checks the year again after conversion, because the range in mail_date is a day wider at both
// ends: 253402300800 passes there, yet is year 10000 in UTC and throws here. `time` serves only
// the error text.
QString local_date(qint64 seconds, const json &time)
{
    const QDate date = QDateTime::fromSecsSinceEpoch(seconds).date();
    if (!date.isValid() || date.year() < 1 || date.year() > 9999)
        throw mailbox_error("mail time " + time.dump() + " has no four-digit year");
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

QString field_text(const json &mail, const char *key)
{
    const json *value = find(mail, key);
    if (!value)
        return QStringLiteral("None");
    // Taken apart from dump(), which would put quotes around a text and escape it.
    if (value->is_string())
        return QString::fromStdString(value->get_ref<const std::string &>());
    return QString::fromStdString(value->dump()); // whole numbers are their digits here too
}

QString mail_date(const json &mail)
{
    const json *time = find(mail, "time");
    if (!time)
        return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    if (!time->is_number())
        throw mailbox_error("mail time " + time->dump() + " is not a number");
    // Range-check as a double first: converting one out of range is undefined.
    const double seconds = time->get<double>();
    // Written as a negated "inside" test so that a NaN, which fails every comparison, is refused
    // too.
    if (!(seconds >= earliest && seconds <= latest))
        throw mailbox_error("mail time " + time->dump() + " has no four-digit year");
    if (time->is_number_float())
        return local_date(static_cast<qint64>(std::trunc(seconds)), *time);
    // The range check above has bounded the value, so the unsigned one fits in qint64.
    return local_date(time->is_number_unsigned() ? static_cast<qint64>(time->get<std::uint64_t>())
                                                 : time->get<std::int64_t>(),
        *time);
}

} // namespace

MailItem to_mail_item(const json &mail)
{
    if (!mail.is_object())
        throw mailbox_error(std::string("a mail is not an object but ") + mail.type_name());
    return { field_text(mail, "subject"), field_text(mail, "body"), field_text(mail, "from"),
        field_text(mail, "to"), mail_date(mail) };
}

bool operator==(const MailItem &a, const MailItem &b)
{
    return a.subject == b.subject && a.body == b.body && a.sender == b.sender
        && a.recipient == b.recipient && a.date == b.date;
}
