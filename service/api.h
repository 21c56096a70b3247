// The service's HTTPS API: claim a mailbox, fetch its mails, one session cookie per client.
#pragma once

#include <httplib.h>

#include <mutex>
#include <set>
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

    mail_store &store;
    std::mutex lock;
    std::set<std::string> sessions;
};
