// HTML written within a budget counted as a fetch reply dumps it, and the note after a cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What valid UTF-8 costs in a JSON dump: quotes, backslashes and control characters escaped.
std::size_t dumped_bytes(std::string_view text);

// The line after a body that was cut, saying about how much of it was left out.
std::string cut_note(std::size_t percent_left_out, bool html);

// Text as HTML text: &, <, >, " as entities and U+00A0 as &nbsp;.
std::string escaped_html(std::string_view text);

// The text with no character that reorders what surrounds it: the directional embeddings,
// overrides and isolates and their ends (U+202A to U+202E, U+2066 to U+2069) dropped, since one
// left open turns the rest of its line around. Marks (LRM, RLM, ALM) and joiners stay: they
// reorder nothing beyond their neighbours, and right-to-left and joined scripts need them. For
// the subjects, senders and recipients served.
std::string without_reordering(std::string_view text);

// A name as its characters come: each format character (Unicode's Cf, the directional ones,
// zero-width spaces and joiners, the soft hyphen, the byte-order mark and tags among them), each
// control and each line or paragraph separator shown as its code point, "[U+202E]", so that no
// attachment name can hide a character or turn around what follows it.
std::string visible_characters(std::string_view name);

// An HTML text in the making that never grows past its room in dumped bytes.
class html_budget
{
public:
    explicit html_budget(std::size_t room) : room(room) { }

    // Whether the piece fits with `kept` more bytes still to come (end tags, notes).
    bool fits(std::string_view piece, std::size_t kept = 0) const
    {
        return used + dumped_bytes(piece) + kept <= room;
    }
    void add(std::string_view piece)
    {
        used += dumped_bytes(piece);
        html += piece;
    }
    // The piece added if it fits with `kept` more bytes to come, its bytes counted once.
    bool add_if_fits(std::string_view piece, std::size_t kept = 0)
    {
        const std::size_t cost = dumped_bytes(piece);
        if (used + cost + kept > room)
            return false;
        used += cost;
        html += piece;
        return true;
    }
    // The longest start of `text`, whole characters, that fits as escaped HTML text with `kept`
    // more bytes to come; the bytes of `text` it took.
    std::size_t add_text(std::string_view text, std::size_t kept = 0);
    // Counts bytes that a later form of the text may take beyond what it holds now.
    void hold(std::size_t bytes) { used += bytes; }
    std::size_t size() const { return used; }

    std::string html;

private:
    // The longest start of a run of bytes taken as they are, whole characters, that fits; the
    // bytes it took.
    std::size_t add_run(std::string_view run, std::size_t kept);

    std::size_t room, used = 0;
};
