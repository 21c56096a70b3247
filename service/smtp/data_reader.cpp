// DATA's end found byte by byte where it matters and by memchr over the text between line ends.
#include "smtp/data_reader.h"

#include <algorithm>
#include <cstring>

void data_reader::keep(std::string_view bytes)
{
    const std::size_t room = max_bytes - std::min(max_bytes, message.size());
    message.append(bytes.data(), std::min(room, bytes.size()));
    over = over || bytes.size() > room;
}

void data_reader::drop()
{
    dropped = true;
    max_bytes = 0;
    std::string().swap(message);
}

std::size_t data_reader::feed(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() && now != state::done) {
        const char c = bytes[i++];
        switch (now) {
        case state::line_start:
            now = c == '.' ? state::dot : c == '\r' ? state::cr : state::text;
            if (c != '.')
                keep(std::string_view(&c, 1));
            break;
        case state::dot: // the line's first dot is stuffing, or the start of the end
            now = c == '\r' ? state::dot_cr : state::text;
            if (c != '\r')
                keep(std::string_view(&c, 1));
            break;
        case state::dot_cr:
            if (c == '\n') {
                now = state::done;
                break;
            }
            keep(std::string_view("\r", 1));
            --i; // the byte after ".\r" is read again as text after a CR
            now = state::cr;
            break;
        case state::text: {
            --i; // from this byte up to the next CR in one step: most of a message is such text
            const char *from = bytes.data() + i;
            const auto *cr = static_cast<const char *>(std::memchr(from, '\r', bytes.size() - i));
            const std::size_t span = cr ? static_cast<std::size_t>(cr - from) : bytes.size() - i;
            keep(std::string_view(from, span));
            i += span;
            if (cr) {
                keep(std::string_view("\r", 1));
                ++i;
                now = state::cr;
            }
            break;
        }
        case state::cr:
            keep(std::string_view(&c, 1));
            now = c == '\n' ? state::line_start : c == '\r' ? state::cr : state::text;
            break;
        case state::done:
            break;
        }
    }
    return i;
}
