// The reading of a received message: decoded subject, sender, recipient and an HTML body, as a
// careful mail reader shows them.
#pragma once

#include "base/stored_mail.h"

#include <string>
#include <string_view>

// Subject and addresses as UTF-8 with every RFC 2047 word kept; the body as HTML: the HTML
// alternative unless it is empty, else the text one (escaped, spacing kept), the inline text parts
// of a mixed message in order, a forwarded message's own body when the mail has none, and one line
// naming each attachment at the end. Charsets as charset.h reads them. Absent headers stay absent.
stored_mail parse_mime(const std::string &message);

// Text as HTML: &, <, >, " escaped, line breaks as <br>, and spaces that HTML would collapse (at a
// line's start, after another space, tabs to the next multiple of 8 columns) as &nbsp;.
std::string plain_to_html(std::string_view text);
