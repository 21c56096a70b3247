// The message after DATA, read from the bytes as they come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The bytes of DATA up to <CR><LF>.<CR><LF>, dot-unstuffed. Only that sequence ends a message: a
// bare LF is kept as a line end and never starts the end, so one message cannot carry another.
class data_reader
{
public:
    explicit data_reader(std::size_t max_bytes) : max_bytes(max_bytes) { }
    // Takes bytes until the message ends; returns how many it took.
    std::size_t feed(std::string_view bytes);
    bool done() const { return now == state::done; }
    std::size_t size() const { return message.size(); }
    // Keeps nothing from now on, and lets go of what it held: there is no room for it.
    void drop();
    enum class outcome { whole, too_large, no_room };
    outcome result() const
    {
        return dropped ? outcome::no_room : over ? outcome::too_large : outcome::whole;
    }
    std::string take() { return std::move(message); }

private:
    enum class state { line_start, dot, dot_cr, text, cr, done };
    void keep(std::string_view bytes);

    std::size_t max_bytes;
    state now = state::line_start;
    std::string message;
    bool over = false, dropped = false;
};
