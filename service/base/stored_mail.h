// A mail as the service reads it, and as it keeps and serves it: shared by the mailboxes it went
// to and the fetches that serve it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An attachment kept with its mail: its bytes are served at /attachment/TOKEN while a mailbox
// holds the mail, and the token, unguessable, is all that a download needs.
struct kept_attachment
{
    std::string token; // 64 lower-case hex digits: 32 random bytes
    std::string name, type; // as the mail gives them; the type in lower case
    std::shared_ptr<const std::string> bytes; // decoded
};

// A mail as read from its message: decoded texts and the attachments kept of it.
struct parsed_mail
{
    std::optional<std::string> subject, body, from, to; // absent headers stay absent
    std::int64_t time = 0; // arrival, seconds since 1970
    std::vector<kept_attachment> attachments {}; // each linked from the body by its token
};

// What the stores keep of a mail: its object in a fetch reply, written once when it is stored, so
// that a fetch joins the objects and escapes nothing again.
struct stored_mail
{
    // {"body":…,"from":…,"subject":…,"time":…,"to":…}, the keys in this order, an absent one null
    std::string json;
    std::size_t bytes = 0; // what it counts for against the byte limits, attachments included
    std::vector<kept_attachment> attachments {}; // kept beside the object, never in it
    // A digest of the message as it was received, empty when unknown: a mailbox that holds a
    // mail of the same identity already takes a retry of it (a 250 that did not reach its
    // sender) without a second copy.
    std::string identity {};
};
// One mail is shared by every mailbox it was delivered to and by the fetches that serve it.
using mail_ptr = std::shared_ptr<const stored_mail>;

// What the stores keep of a mail as read (cut to its limits already).
stored_mail stored_form(const parsed_mail &mail);
// The mail as read again from its stored object; nullopt for a text that is not one.
std::optional<parsed_mail> parsed_form(std::string_view json);

// A stored object's cut points, found without a parse: its keys stand in the order above, and in
// a compact object `{"` and `,"` only ever start a key, since a quote within a string is escaped.
// The body's key, which opens the object.
constexpr std::string_view body_key = "{\"body\":";
// Whether the object holds every key, so that it is a stored one byte for byte (as an earlier
// release's record is when every text is there).
bool holds_every_key(std::string_view object);
// The object with each absent text's key left out, as the earlier release wrote its records.
std::string without_absent_texts(std::string_view object);
// What a served object of `json_bytes` counts for: the bookkeeping around it too.
std::size_t counted_bytes(std::size_t json_bytes);
// What a kept attachment counts for: its bytes, its name and type, and the index that finds it.
std::size_t counted_bytes(const kept_attachment &attachment);
