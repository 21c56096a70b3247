// Fuzz target: arbitrary bytes as a received message.
#include "mail/read_mail.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    read_mail(std::string(reinterpret_cast<const char *>(data), size), {}, {});
    return 0;
}
