// Session tokens signed and checked with OpenSSL's HMAC-SHA256, compared in constant time.
#include "http/session_tokens.h"

#include "base/ascii.h"
#include "protocol/api_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace {
// A token is 64 characters: 32 hex digits of random, then 32 of MAC, so the first half is all that
// is needed to compute the second again.
constexpr std::size_t random_hex_size = 32, token_size = 64;

void random_bytes(unsigned char *bytes, int size)
{
    if (RAND_bytes(bytes, size) != 1)
        throw std::runtime_error("no random bytes from OpenSSL");
}
} // namespace

std::string random_key()
{
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

session_tokens::session_tokens(const std::string &key)
{
    // The context holds its own reference to the algorithm, so this one is released at once; a
    // failed fetch leaves the context null, which the check below turns into an exception.
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed.reset(hmac ? EVP_MAC_CTX_new(hmac) : nullptr, EVP_MAC_CTX_free);
    EVP_MAC_free(hmac);
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[]
        = { OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end() };
    if (!keyed
        || EVP_MAC_init(keyed.get(), reinterpret_cast<const unsigned char *>(key.data()),
               key.size(), parameters)
            != 1)
        throw std::runtime_error("cannot set up HMAC-SHA256 with OpenSSL");
}

std::string session_tokens::signed_token(const std::string &random_hex) const
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    // The keyed context itself is never fed: each token works on a duplicate that starts just
    // after the key, so no input carries over to the next.
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> copy(
        EVP_MAC_CTX_dup(keyed.get()), EVP_MAC_CTX_free);
    if (!copy
        || EVP_MAC_update(copy.get(), reinterpret_cast<const unsigned char *>(random_hex.data()),
               random_hex.size())
            != 1
        || EVP_MAC_final(copy.get(), mac, &length, sizeof mac) != 1)
        throw std::runtime_error("HMAC-SHA256 failed in OpenSSL");
    // Half of the 32-byte MAC is kept: 16 bytes, 32 hex digits.
    return random_hex + hex_text(mac, 16);
}

std::string session_tokens::session(
    const std::string &presented, std::string *proven, std::string &set_cookie) const
{
    // The exact length also keeps the 64-byte comparison below within the presented string.
    if (presented.size() == token_size) {
        if (proven && *proven == presented)
            return presented;
        const std::string expected = signed_token(presented.substr(0, random_hex_size));
        if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0) {
            if (proven)
                *proven = presented;
            return presented;
        }
    }
    // An absent cookie, one of another length and one whose MAC differs all end here. The new
    // token is not noted in `proven`, so its first return costs one MAC.
    unsigned char bytes[random_hex_size / 2];
    random_bytes(bytes, sizeof bytes);
    const std::string token = signed_token(hex_text(bytes, sizeof bytes));
    set_cookie = std::string(api::session_cookie) + "=" + token
        + "; HttpOnly; Secure; SameSite=Strict; Path=/";
    return token;
}
