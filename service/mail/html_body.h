// A mail's HTML as the display can take it: balanced, cleaned and within its budget.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A picture the HTML asks for by cid:, in its place in `html` as the tag <img src="cid:N" ...>
// where N is its number (first_picture, then on); no other <img comes out of a reading.
struct wanted_picture
{
    std::string content_id; // without "cid:" and angle brackets
    std::string fallback; // the HTML shown instead when it is not served: its alt text
};

struct html_reading
{
    std::string html;
    std::size_t size = 0; // dumped bytes, with what fallbacks may take beyond placeholders
    double shown = 1; // share of the text, in bytes, that the budget let in
    std::vector<wanted_picture> pictures; // numbered from first_picture
};

// The HTML (UTF-8) parsed by libxml2 and written out with every element closed: the elements and
// attributes of Qt's rich-text subset kept, those that would restyle the display or fetch anything
// dropped with their content, others unwrapped; links only to http, https and mailto; pictures by
// cid: as placeholders (counted at the larger of their two forms), every other picture as its alt
// text or [图片]. Written while it fits `room` dumped bytes; a cut ends at an element or a
// character, never inside a tag.
html_reading balanced_html(std::string_view html, std::size_t room, std::size_t first_picture = 0);

// A cid: picture as balanced_html writes it, "<img src=\"cid:N\" …>", N counting the mail's
// pictures, for the mail's reader to put the picture in its place.
struct placeholder
{
    std::size_t at, length, number;
};
// The placeholders in the HTML balanced_html wrote, in order.
std::vector<placeholder> placeholders(const std::string &html);
