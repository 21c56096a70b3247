// Fuzz target: a reply body through its reading, its message, its mails and its trace line.
#include "mail_item.h"
#include "request_form.h"
#include "service_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    try {
        const nlohmann::json reply
            = read_reply(std::string(reinterpret_cast<const char *>(data), size), 64);
        const std::string line = reply.dump();
        if (message_of(reply) != "获取邮件成功")
            return 0;
        const auto mails = reply.find("data");
        if (mails == reply.end() || !mails->is_array())
            return 0;
        for (auto mail = mails->crbegin(); mail != mails->crend(); ++mail)
            to_mail_item(*mail);
    } catch (const mailbox_error &) {
    }
    return 0;
}
