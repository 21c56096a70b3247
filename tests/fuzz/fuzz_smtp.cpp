// Fuzz target: arbitrary bytes as the lines of one SMTP conversation.
#include "mail_store.h"
#include "smtp_session.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static mail_store store("lapse.test", {});
    static const bool claimed = [] {
        std::string address;
        return store.apply("fuzz", "alice", address) == mail_store::claim::granted;
    }();
    (void)claimed;
    smtp_limits limits;
    limits.max_message = 4096;
    smtp_session session(store, limits);
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (session.feed(line).close)
            break;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return 0;
}
