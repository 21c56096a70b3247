// The temporary-mail service's protocol: headers, forms, message texts and the reading of replies.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// The fixed header set, as "Name: value" lines, sent with every request.
std::vector<std::string> make_headers(const std::string &host);

// An application/x-www-form-urlencoded body: UTF-8, space as '+', all but A-Z a-z 0-9 * - . _
// percent-encoded, fields in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>> &fields);

// Decodes a reply body, whatever its status: it must be a JSON object.
nlohmann::json read_reply(const std::string &body, int max_depth);

// The reply's `msg` when it is a text, else empty: a message that matches nothing.
std::string message_of(const nlohmann::json &reply);
