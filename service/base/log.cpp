// Each line goes out in one write of its own, so that lines from the event-loop threads stay whole.
#include "base/log.h"

#include "base/ascii.h"

#include <boost/locale/utf.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
void escape_bytes(std::string &out, std::string_view bytes)
{
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x" + hex_text(&byte, 1);
    }
}

// What can move, hide or reorder the text a reader sees: C0 and C1 controls, line and paragraph
// separators, bidi marks, embeddings, overrides and isolates, zero-width spaces and joiners, and
// the byte-order mark.
bool control(boost::locale::utf::code_point c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x180e
        || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e)
        || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}
// systemd names the stream it gave as "DEVICE:INODE"; a descriptor redirected since is not it.
bool stderr_is_journal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat error_file
    {
    };
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2
        && ::fstat(STDERR_FILENO, &error_file) == 0 && error_file.st_dev == device
        && error_file.st_ino == inode;
}
} // namespace

std::string escape_controls(std::string_view text)
{
    using utf8 = boost::locale::utf::utf_traits<char>;
    std::string out;
    out.reserve(text.size());
    for (auto at = text.begin(); at != text.end();) {
        const auto start = at;
        const auto c = utf8::decode(at, text.end());
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
            at = start + 1; // a byte of no character: on its own, so that what follows is read
            escape_bytes(out, std::string_view(&*start, 1));
        } else if (control(c)) {
            escape_bytes(out, std::string_view(&*start, static_cast<std::size_t>(at - start)));
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(start, at);
        }
    }
    return out;
}

void log_line(log_priority priority, std::string_view line)
{
    static const bool journal = stderr_is_journal();
    const std::string prefix
        = journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
    const std::string whole = prefix + "lapsemail-service: " + escape_controls(line) + "\n";
    // One write(2) of the whole line and no lock: the kernel lets no other write into the middle
    // of it (on a pipe, up to PIPE_BUF bytes). A write cut short by a signal goes on.
    for (std::size_t done = 0; done < whole.size();) {
        const ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        if (n < 0 && errno != EINTR)
            return; // nowhere to say it
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}
