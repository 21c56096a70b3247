// How a size is written wherever a user reads one, by the service in an attachment's link and by
// the program in its download dialogs, so that the two agree: bytes below 1 KiB, else KiB or MiB
// with one decimal, rounded down, in binary units as the byte counts are.
#pragma once

#include <cstdint>
#include <string>

namespace api {
inline std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " 字节";
    const bool mebi = bytes >= 1024 * 1024;
    const std::uint64_t tenths = bytes * 10 / (mebi ? 1024 * 1024 : 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10)
        + (mebi ? " MiB" : " KiB");
}
} // namespace api
