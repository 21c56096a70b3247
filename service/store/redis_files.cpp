// The files' arguments and answers; lua/deliver.lua says how a mail's ordinal tells whether its
// files are still served, whoever dropped the mail (a process of the release before, which keeps
// no files, too).
#include "store/redis_files.h"

#include "base/json_text.h"

using nlohmann::json;

std::vector<std::string> file_arguments(const served_mail &mail)
{
    std::vector<std::string> argv;
    for (const kept_attachment &a : mail.attachments) {
        argv.push_back(a.token);
        argv.push_back(json_text({ { "name", a.name }, { "type", a.type } }));
        argv.push_back(a.bytes ? *a.bytes : std::string());
    }
    return argv;
}

std::optional<kept_attachment> found_file(const redis_reply &reply, const std::string &token)
{
    if (reply.type != redis_reply::array || reply.items.size() != 3
        || reply.items[0].string != "found")
        return std::nullopt;
    const json about = json::parse(reply.items[1].string, nullptr, false);
    if (!about.is_object() || !about.value("name", json()).is_string()
        || !about.value("type", json()).is_string())
        return std::nullopt;
    return kept_attachment { token, about["name"].get<std::string>(),
        about["type"].get<std::string>(),
        std::make_shared<const std::string>(reply.items[2].string) };
}
