// The fields a request carries in its form body and its Cookie header, decoded.
#pragma once

#include <string>
#include <string_view>

// The value of one field of an application/x-www-form-urlencoded body, decoded; empty when the
// body has none.
std::string form_value(std::string_view body, std::string_view name);
// The value of the cookie `name` in a Cookie header's value; empty when it is not there.
std::string cookie_value(std::string_view cookies, std::string_view name);
