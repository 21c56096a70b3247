// The service's TLS settings for HTTPS and SMTP STARTTLS, and the certificate they present, which
// a reload replaces for the connections that come after it.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

class tls_config
{
public:
    // Loads the PEM certificate chain and key; throws std::runtime_error saying what failed.
    tls_config(std::string cert, std::string key);

    // The context for a new connection; it lives as long as a connection holds it.
    std::shared_ptr<boost::asio::ssl::context> current() const;
    // Reads the files again; on failure keeps the old certificate and says why in the log.
    void reload();

private:
    std::shared_ptr<boost::asio::ssl::context> load() const;

    const std::string cert, key;
    mutable std::mutex lock;
    std::shared_ptr<boost::asio::ssl::context> context;
};
