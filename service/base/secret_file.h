// Secrets that the operator keeps in files: a store password, the key that signs sessions.
#pragma once

#include <string>

// A file's contents, without one trailing newline for a password that an editor ended; throws if
// others than its owner and group may read it, or others than its owner may write it. A key's
// bytes are kept as they are.
enum class secret_kind { password, key };
std::string read_secret(const std::string &path, const std::string &what, secret_kind kind);
