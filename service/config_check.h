// What the service reads before it serves, told as problems rather than thrown: a start checks
// its settings' files this way, and --check asks the store too.
#pragma once

#include "companion.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One line for each file the settings name that cannot be used: the certificate and its key, the
// store's password and CA; and the store's address if it does not parse. None when all can.
std::vector<std::string> setting_problems(const companion_options &options);

// Why a Redis store that the settings name did not answer one lookup within `patience`; none
// when it did, or when the mailboxes are in memory.
std::optional<std::string> store_problem(
    const companion_options &options, std::chrono::milliseconds patience);
