// A plain-text mail part as HTML: its spacing kept and its web and mail addresses made links.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct plain_reading
{
    std::string html;
    std::size_t taken = 0; // bytes of the text written before the budget ran out
    std::size_t size = 0; // dumped bytes of the html
};

// Text as HTML: &, <, >, " escaped, line breaks as <br>, spaces that HTML would collapse (at a
// line's start, after another space, tabs to the next multiple of 8 columns) as &nbsp;, http and
// https URLs and mail addresses as links (trailing punctuation left out of them). Written while it
// fits `room` dumped bytes, so that no text costs more than it may show.
plain_reading plain_to_html(std::string_view text, std::size_t room);
