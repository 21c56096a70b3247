// Charset readings through glib's iconv, with GMime's table of charset names.
#include "mail/charset.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace {
const std::string replacement = "\xef\xbf\xbd"; // U+FFFD

struct reading
{
    std::string text;
    std::size_t misfits = 0; // bytes that fit nothing, each now U+FFFD
};

// The bytes read in this charset, a misfit byte at a time replaced; false when iconv has no such
// charset.
bool read_as(std::string_view bytes, const std::string &charset, reading &out)
{
    const GIConv cd = g_iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<GIConv>(-1))
        return false;
    out.text.clear();
    out.misfits = 0;
    out.text.reserve(bytes.size() + bytes.size() / 2);
    char *in = const_cast<char *>(bytes.data());
    gsize in_left = bytes.size();
    std::array<char, 16384> buffer;
    for (;;) {
        char *to = buffer.data();
        gsize to_left = buffer.size();
        const gsize done = in_left ? g_iconv(cd, &in, &in_left, &to, &to_left)
                                   : g_iconv(cd, nullptr, nullptr, &to, &to_left); // shift state
        const int error = errno;
        out.text.append(buffer.data(), to - buffer.data());
        if (done != static_cast<gsize>(-1)) {
            if (!in_left)
                break;
            continue;
        }
        if (error == E2BIG)
            continue;
        // EILSEQ, or EINVAL for a sequence cut off at the end: one byte fits nothing.
        out.text += replacement;
        ++out.misfits;
        ++in;
        --in_left;
        g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (!in_left)
            break;
    }
    g_iconv_close(cd);
    return true;
}

std::string lower_trimmed(std::string_view label)
{
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    while (!label.empty() && is_blank(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_blank(label.back()))
        label.remove_suffix(1);
    std::string text(label);
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

void no_nul(std::string &text)
{
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at))
        text.replace(at, 1, replacement);
}
} // namespace

void gmime_ready()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string charset_reading(std::string_view label)
{
    struct alias
    {
        const char *label, *reading;
    };
    // WHATWG's Encoding Standard reads these labels as the larger charset that senders mean.
    static const alias whatwg[] = {
        { "iso-8859-1", "WINDOWS-1252" },
        { "latin1", "WINDOWS-1252" },
        { "iso_8859-1", "WINDOWS-1252" },
        { "l1", "WINDOWS-1252" },
        { "gb2312", "GB18030" },
        { "gbk", "GB18030" },
        { "x-gbk", "GB18030" },
        { "cp936", "GB18030" },
        { "euc-cn", "GB18030" },
        { "chinese", "GB18030" },
        { "iso-8859-9", "WINDOWS-1254" },
        { "iso-8859-11", "WINDOWS-874" },
        { "tis-620", "WINDOWS-874" },
        { "euc-kr", "CP949" },
        { "ks_c_5601-1987", "CP949" },
        { "big5", "BIG5-HKSCS" },
        { "shift_jis", "CP932" },
        { "x-sjis", "CP932" },
        { "unicode-1-1-utf-7", "UTF-7" },
        // Labels that name no charset at all.
        { "unknown-8bit", "" },
        { "x-unknown", "" },
        { "unknown", "" },
        { "default", "" },
        { "x-user-defined", "" },
    };
    const std::string name = lower_trimmed(label);
    if (name.empty())
        return name;
    for (const alias &a : whatwg)
        if (name == a.label)
            return a.reading;
    gmime_ready();
    const char *iconv_name = g_mime_charset_iconv_name(name.c_str());
    std::string reading = iconv_name ? iconv_name : name;
    std::transform(reading.begin(), reading.end(), reading.begin(),
        [](unsigned char c) { return static_cast<char>(g_ascii_toupper(c)); });
    return reading;
}

std::string text_to_utf8(std::string_view bytes, std::string_view declared)
{
    std::vector<std::string> candidates;
    if (std::string named = charset_reading(declared); !named.empty())
        candidates.push_back(named);
    for (const char *fallback : { "UTF-8", "GB18030", "WINDOWS-1252" })
        if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end())
            candidates.emplace_back(fallback);
    reading best, next;
    bool any = false;
    for (const std::string &charset : candidates) {
        if (!read_as(bytes, charset, next))
            continue; // a label iconv does not know counts as none
        if (!any || next.misfits < best.misfits)
            std::swap(best, next);
        any = true;
        if (best.misfits == 0)
            break;
    }
    no_nul(best.text);
    return best.text;
}
