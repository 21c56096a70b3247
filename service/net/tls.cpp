// TLS 1.2 with forward-secret AEAD suites only, and 1.3, in the server's order.
#include "net/tls.h"

#include "base/log.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace ssl = boost::asio::ssl;

namespace {
const char tls12_suites[] = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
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
    SSL_CTX_set_cipher_list(native, tls12_suites);
    boost::system::error_code failed;
    made->use_certificate_chain_file(cert, failed);
    if (!failed)
        made->use_private_key_file(key, ssl::context::pem, failed);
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
        log_event(std::string("certificate kept: ") + e.what());
    }
}
