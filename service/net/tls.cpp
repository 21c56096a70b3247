// TLS 1.2 with forward-secret AEAD suites only, and 1.3, in the server's order, over the cheap
// elliptic-curve groups alone.
#include "net/tls.h"

#include "base/log.h"
#include "base/secret_file.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace ssl = boost::asio::ssl;

namespace {
const char tls12_suites[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
// Key exchange is the server's work that a client gets for one packet: a ClientHello offering
// only ffdhe8192, replayed, costs some 140 ms of a core per handshake, against 0.3 ms with X25519.
// Every client of ours offers one of these.
const char groups[] = "X25519:P-256:P-384";
} // namespace

tls_config::tls_config(std::string c, std::string k)
    : cert(std::move(c)), key(std::move(k)), context(load())
{
}

std::shared_ptr<ssl::context> tls_config::load() const
{
    auto made = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *native = made->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // An idle connection keeps no read or write buffer of OpenSSL's.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_cipher_list(native, tls12_suites) != 1
        || SSL_CTX_set1_groups_list(native, groups) != 1)
        throw std::runtime_error("OpenSSL refuses the service's TLS suites or groups");
    // The key is a secret like the others: refused when others may read or change it.
    std::string pem = read_secret(key, "TLS key", secret_kind::key);
    boost::system::error_code failed;
    made->use_certificate_chain_file(cert, failed);
    if (!failed)
        made->use_private_key(boost::asio::buffer(pem), ssl::context::pem, failed);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (failed)
        throw std::runtime_error(
            "cannot load the certificate " + cert + " and key " + key + ": " + failed.message());
    return made;
}

std::shared_ptr<ssl::context> tls_config::current() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return context;
}

void tls_config::reload()
{
    try {
        auto fresh = load();
        const std::lock_guard<std::mutex> hold(lock);
        context = std::move(fresh);
        log_event("certificate reloaded from " + cert);
    } catch (const std::exception &e) {
        log_warning(std::string("certificate kept: ") + e.what());
    }
}
