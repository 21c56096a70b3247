// Fuzz target: arbitrary bytes as one SMTP conversation, commands and messages alike.
#include "smtp/smtp_conversation.h"
#include "store/memory_store.h"
#include "support/smtp_script.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static memory_store store("lapse.test", {});
    static const bool claimed = [] {
        bool granted = false;
        store.apply("fuzz", "alice", {}, [&](mail_store::claim c, const std::string &) {
            granted = c == mail_store::claim::granted;
        });
        return granted;
    }();
    (void)claimed;
    smtp_limits limits;
    limits.max_message = 4096;
    smtp_conversation conversation(store, limits, true);
    smtp_script(conversation, std::string_view(reinterpret_cast<const char *>(data), size), 4096);
    return 0;
}
