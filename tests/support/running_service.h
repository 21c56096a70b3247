// The companion service on free loopback ports, with the certificates made for this test run.
#pragma once

#include "companion.h"
#include "https_peer.h"
#include "request_form.h"
#include "service_client.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

struct running_service
{
    companion service;
    std::thread runner;

    // `adjust` changes the options before the service starts: limits, deadlines, networks.
    explicit running_service(const std::function<void(companion_options &)> &adjust = {})
        : service(options(adjust)), runner([this] { service.run(); })
    {
    }
    ~running_service()
    {
        service.stop();
        runner.join();
    }
    static companion_options options(const std::function<void(companion_options &)> &adjust)
    {
        companion_options o;
        o.api_port = 0;
        o.smtp_port = 0;
        o.domain = "lapse.test";
        o.cert = cert_path("server.pem");
        o.key = cert_path("server.key");
        o.threads = 2;
        if (adjust)
            adjust(o);
        return o;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(service.api_port()); }
    // A client of its own: a session of its own.
    std::unique_ptr<service_client> client(const std::string &site = "@lapse.test") const
    {
        return std::make_unique<service_client>(
            service_settings { host(), site, read_text(cert_path("ca.pem")), {} },
            make_headers(host()));
    }
};
