// The companion service assembled: the mail store, the HTTPS API and the SMTP intake.
#pragma once

#include "api.h"
#include "mail_store.h"
#include "smtp_server.h"

#include <httplib.h>

#include <string>
#include <thread>

struct companion_options
{
    std::string api_host = "127.0.0.1";
    int api_port = 8443; // 0: any free port
    std::string smtp_host = "127.0.0.1";
    int smtp_port = 2525; // 0: any free port
    std::string domain = "lapse.localhost";
    std::string cert, key; // PEM files
    store_limits limits;
};

class companion
{
public:
    // Binds both ports; throws std::runtime_error saying what failed.
    explicit companion(const companion_options &options);
    ~companion();

    int api_port() const { return api_at; }
    int smtp_port() const { return smtp_at; }
    mail_store &mails() { return store; }

    // Serves both until stop().
    void run();
    // From any thread.
    void stop();

private:
    mail_store store;
    httplib::SSLServer https;
    mail_api api;
    smtp_server smtp;
    int api_at = 0;
    int smtp_at = 0;
};
