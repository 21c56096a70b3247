// The temporary-mail service the program talks to: where it is, how far it is trusted, the bounds
// on each request, and the error every failure of a run is told by.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

// Every failure of a run: a one-line description of its cause.
class mailbox_error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Bounds on one request, so that a stalled or hostile service ends the run.
struct request_limits
{
    std::chrono::milliseconds connect { std::chrono::seconds(10) };
    // A request during which no byte is received for this long fails.
    std::chrono::milliseconds silence { std::chrono::seconds(20) };
    std::chrono::milliseconds total { std::chrono::seconds(60) };
    std::size_t max_body = 8 << 20; // decoded bytes
    int max_depth = 64; // arrays and objects inside each other
    // An attachment's download: its bytes, and its whole time in place of `total`; the connect
    // and silence limits hold for it as they stand.
    std::size_t max_file = 64 << 20;
    std::chrono::milliseconds file_total { std::chrono::minutes(10) };
};

// Where the service is and how far to trust it.
struct service_settings
{
    std::string host; // SERVICE_HOST
    std::string site; // "@" followed by MAIL_DOMAIN
    std::string ca_pem; // trusted roots; empty for the system's store
    request_limits limits;
};

// The settings the program was built with.
service_settings built_in_settings();
