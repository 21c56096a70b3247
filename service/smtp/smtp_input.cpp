// Each piece is taken from the front of the buffer, so that pipelined commands are read in order.
#include "smtp/smtp_input.h"

smtp_input::piece smtp_input::next()
{
    piece out;
    if (data) {
        in.erase(0, data->feed(in));
        if (!data->done())
            return out;
        out.what = kind::message;
        out.how = data->result();
        out.message = data->take();
        data.reset();
        return out;
    }
    const std::size_t end = in.find('\n');
    if (end == std::string::npos) {
        if (in.size() >= max_line) { // dropped up to its end, which is answered once
            overlong = true;
            in.clear();
        }
        return out;
    }
    const bool too_long = overlong || end + 1 > max_line;
    overlong = false;
    line.assign(in, 0, end);
    in.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    out.what = too_long ? kind::overlong : kind::command;
    out.line = line;
    return out;
}
