// Which of Redis Cluster's 16384 hash slots a key belongs to, by Cluster's own rule.
#pragma once

#include <string_view>

constexpr unsigned redis_slots = 16384;

// CRC16 (XMODEM) of the key's hash tag, the part between the first '{' and the first '}' after
// it when that part is not empty, or of the whole key otherwise; modulo 16384.
unsigned redis_key_slot(std::string_view key);
