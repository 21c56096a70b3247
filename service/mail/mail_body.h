// The body of a received message as a fetch serves it.
#pragma once

#include "base/stored_mail.h"

#include <gmime/gmime.h>

#include <cstddef>
#include <string>
#include <vector>

// The body as HTML within `body_bytes` as a fetch reply dumps it, made within that bound as it is
// read, so that reading costs a small multiple of the message at most. The HTML alternative unless
// it shows nothing, else the text one (monospace, spacing and links kept); the inline text parts of
// a mixed message in order; a forwarded message's own body when the mail has none. The text comes
// first, cut with a note when it is longer than the budget less an eighth kept for the attachment
// lines; then the pictures the HTML shows by cid:, in order, as data: URIs while they fit beside
// the text and every attachment line; then one line for each attachment, a picture not shown
// inline among them, as long as they fit, and one line counting the rest. `unread` is the share of
// the mail's bytes cut off before it was parsed; the note counts it as left out. Each attachment
// listed that fits what is left of `attachment_bytes`, in order, keeps its decoded bytes and is
// named by a link to them, `link_path` followed by its token; one that does not fit says so.
struct body_reading
{
    std::string html;
    std::size_t size = 0; // dumped bytes, counted as it was written
    std::vector<kept_attachment> attachments; // those its links name
};
body_reading served_body(GMimeMessage *message, std::size_t body_bytes, double unread,
    std::size_t attachment_bytes, const std::string &link_path);
