// The service's HTTPS API: claim a mailbox, fetch its mails, one session cookie per client.
#pragma once

#include <httplib.h>

#include <array>
#include <string>

class mail_store;

class mail_api
{
public:
    mail_api(httplib::Server &server, mail_store &store);

private:
    // The client's session, or a new one that the reply's cookie hands to it.
    std::string session_of(const httplib::Request &request, httplib::Response &response);
    void apply(const httplib::Request &request, httplib::Response &response);
    void fetch(const httplib::Request &request, httplib::Response &response);

    // A session token is 128 random bits and their MAC under this key, so the service knows its
    // own tokens without keeping a list that every client without a cookie would grow.
    std::string signed_token(const std::string &random_hex) const;

    mail_store &store;
    std::array<unsigned char, 32> key;
};
