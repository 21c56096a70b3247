// How the service writes JSON, in one place: every byte budget counts the text this makes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Compact, UTF-8 kept as it is, and any invalid byte replaced by U+FFFD rather than a throw.
inline std::string json_text(const nlohmann::json &value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The string as json_text writes it, quotes included, appended to `out` with no tree built: each
// longest start of a sequence that is no UTF-8 becomes one U+FFFD, as json_text has it.
void append_json_string(std::string &out, std::string_view text);
