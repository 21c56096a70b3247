// The API's sessions: tokens of 128 random bits and their MAC under the service's key, so that
// any process with the key knows the service's own tokens without keeping a list.
#pragma once

#include <memory>
#include <string>

class session_tokens
{
public:
    // `key`: 32 random bytes, or a file's that several processes share.
    explicit session_tokens(const std::string &key);

    // The session that `presented` proves, or a new one whose cookie goes into `set_cookie`.
    // `proven`, when given, is the last token the caller's connection proved: a client polls with
    // one cookie on one connection, which then costs one MAC rather than one per request.
    std::string session(
        const std::string &presented, std::string *proven, std::string &set_cookie) const;

private:
    std::string signed_token(const std::string &random_hex) const;

    // HMAC-SHA256 under the key, set up once: each token copies it, which spares OpenSSL the
    // lookup of the algorithm by name, under a lock, on every request.
    std::shared_ptr<struct evp_mac_ctx_st> keyed;
};

// 32 random bytes, for a key of this process alone.
std::string random_key();
