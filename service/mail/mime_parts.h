// GMime objects as the mail reader reads them: owned references, header texts, parameters, media
// types and decoded contents.
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct unref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template<typename T> using ref = std::unique_ptr<T, unref>;

// Parser options of the whole service: addresses without a domain are kept, and GMime reads the
// encoded words of the headers it decodes as it builds a message (Date, Message-Id, Content-*;
// the subject and addresses reach it renamed, see name_as_read) strictly, each a run between
// spaces: its loose reading looks for each word's end as far as the header's end, which costs the
// square of a header of unclosed words. The words served are read by encoded_words.h.
GMimeParserOptions *parser_options();

// A header field's name as GMime is to read it. GMime decodes the subject and parses the address
// lists of every message as it builds it, opening and closing a converter for each encoded word
// under a lock all threads share, though we read those fields ourselves; so those fields reach
// GMime with their first letter as '~' ("~ubject"), which GMime leaves alone, and fields that a
// sender began with '~' begin with '`', so that none passes for ours. The length stays, and so
// does every size GMime measures.
std::string name_as_read(std::string_view name);

// GMime set up, once for the process; whatever calls GMime calls this first.
void gmime_ready();

// A header's raw value, found under its name as read; absent when the object has no such header.
std::optional<std::string> raw_header(GMimeObject *object, const char *name);

// An unstructured header (a subject) as UTF-8.
std::optional<std::string> header_text(GMimeObject *object, const char *name);

// An address list as GMime formats it; the header's decoded text where GMime finds no address.
std::optional<std::string> addresses(GMimeObject *object, const char *name);

// A parameter of a Content-Type or Content-Disposition header, RFC 2231 and RFC 2047 decoded.
std::string parameter(GMimeObject *object, const char *header, const char *name);

// The name a part gives itself: its Content-Disposition's filename, else its Content-Type's name.
std::string attachment_name(GMimeObject *object);

// "type/subtype" in lower case; text/plain for a type that is not of that form, as RFC 2045 says.
std::string media_type(GMimeObject *object);

// A part's content, transfer encoding undone, its first `most` bytes; `whole` is its full size.
std::string content_bytes(GMimePart *part, std::size_t most, std::size_t &whole);

// A part's size, transfer encoding undone.
std::size_t content_size(GMimePart *part);

// A message's size as it is carried, with CRLF line ends.
std::size_t message_size(GMimeMessage *message);
