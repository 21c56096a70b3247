// Log lines about one client address kept to a rate, so that a client cannot flood the log.
#pragma once

#include "base/client_info.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class log_rate
{
public:
    using clock = std::chrono::steady_clock;
    // Beyond `addresses` at once, the addresses new to it share one count.
    explicit log_rate(std::size_t addresses = 4096) : addresses(addresses) { }

    // Whether a line about `who` may be written now, at most `per_minute` in a minute: if so, how
    // many were held back since the last one written, for the line to say.
    std::optional<std::size_t> admit(
        const std::string &who, std::size_t per_minute, clock::time_point now = clock::now());

private:
    struct minute
    {
        clock::time_point start;
        std::size_t written = 0, held = 0;
    };
    minute &of(const std::string &who, clock::time_point now);

    const std::size_t addresses;
    std::mutex lock;
    std::unordered_map<std::string, minute> minutes;
    minute shared; // of the addresses that found no room
    clock::time_point swept;
};

// Writes `text` about `client` within `per_minute` lines a minute for its address, saying how many
// were held back before it; always for own networks' clients.
void log_limited(
    log_rate &rate, const client_info &client, std::size_t per_minute, const std::string &text);
