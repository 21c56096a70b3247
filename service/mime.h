// The reading of a received message with GMime: decoded subject, sender, recipient and an HTML
// body.
#pragma once

#include "mail_store.h"

#include <string>

// Subject and addresses decoded (RFC 2047, any charset) to UTF-8; the body is the text/html part,
// else the text/plain part escaped with its line breaks as <br>; absent parts stay absent.
stored_mail parse_mime(const std::string &message);

// Text as HTML: &, <, >, " escaped and line breaks as <br>.
std::string plain_to_html(const std::string &text);
