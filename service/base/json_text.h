// How the service writes JSON, in one place: every byte budget counts the text this makes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Compact, UTF-8 kept as it is, and any invalid byte replaced by U+FFFD rather than a throw.
inline std::string json_text(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
