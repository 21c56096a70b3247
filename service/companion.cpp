// Binding and serving the two listeners together.
#include "companion.h"

#include "log.h"

#include <stdexcept>

companion::companion(const companion_options &o)
    : store(o.domain, o.limits), https(o.cert.c_str(), o.key.c_str()), api(https, store),
      smtp(store)
{
    if (!https.is_valid())
        throw std::runtime_error("cannot load the certificate " + o.cert + " and key " + o.key);
    https.set_keep_alive_timeout(30); // the program asks every ten seconds on one connection
    https.set_keep_alive_max_count(100000);
    https.set_tcp_nodelay(true); // else Nagle holds the body back for the delayed ACK
    api_at = o.api_port ? (https.bind_to_port(o.api_host.c_str(), o.api_port) ? o.api_port : -1)
                        : https.bind_to_any_port(o.api_host.c_str());
    if (api_at < 0)
        throw std::runtime_error(
            "cannot listen on " + o.api_host + ":" + std::to_string(o.api_port));
    smtp_at = smtp.bind(o.smtp_host, o.smtp_port);
    log_event("API on https://" + o.api_host + ":" + std::to_string(api_at) + ", SMTP on "
        + o.smtp_host + ":" + std::to_string(smtp_at) + ", domain " + store.domain()
        + ", mailboxes lapse after " + std::to_string(o.limits.lapse.count()) + " s");
}

companion::~companion()
{
    stop();
}

void companion::run()
{
    std::thread intake([this] { smtp.serve(); });
    https.listen_after_bind();
    smtp.stop();
    intake.join();
}

void companion::stop()
{
    smtp.stop();
    https.stop();
}
