// What each request carries and how its reply is read: the fixed headers, the form body, the
// reply's JSON and its message.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

// The fixed header set, as "Name: value" lines, sent with every request.
std::vector<std::string> make_headers(const std::string &host);

// An application/x-www-form-urlencoded body: UTF-8, space as '+', all but A-Z a-z 0-9 * - . _
// percent-encoded, fields in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>> &fields);

// Decodes a reply body, whatever its status: it must be a JSON object; mailbox_error if not.
nlohmann::json read_reply(const std::string &body, int max_depth);

// The reply's `msg` when it is a text, else empty: a message that matches nothing.
std::string message_of(const nlohmann::json &reply);
