// Fuzz target: arbitrary bytes as one SMTP conversation, commands and messages alike.
#include "smtp/smtp_conversation.h"
#include "support/fixed_intake.h"
#include "support/smtp_script.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fixed_intake mails("lapse.test", { "alice@lapse.test" });
    smtp_limits limits;
    limits.max_message = 4096;
    smtp_conversation conversation(mails, limits, true);
    smtp_script(conversation, std::string_view(reinterpret_cast<const char *>(data), size), 4096);
    return 0;
}
