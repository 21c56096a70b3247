// Charset readings through glib's iconv: labels read by the WHATWG Encoding Standard's table, the
// declared charset kept unless it fails on most of the text, and the fallbacks otherwise.
#include "mail/charset.h"

#include "base/ascii.h"
#include "mail/mime_parts.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
const std::string replacement = "\xef\xbf\xbd"; // U+FFFD

struct reading
{
    std::string text;
    std::size_t misfits = 0; // bytes that fit nothing, each now U+FFFD
};

// What a byte that iconv refuses stands for where readers agree on one, else nothing. RFC 2152
// leaves '~' and '\\' out of UTF-7, and glibc refuses them; senders write them anyway, and lenient
// decoders take them as themselves. WHATWG's GB18030 reads GBK's euro sign, 0x80, which glibc's
// does not.
std::string lenient_reading(const std::string &charset, unsigned char byte)
{
    if (charset == "UTF-7" && byte >= 0x20 && byte < 0x7f)
        return std::string(1, static_cast<char>(byte));
    if (charset == "GB18030" && byte == 0x80)
        return "\xe2\x82\xac";
    return {};
}

const GIConv no_converter = reinterpret_cast<GIConv>(-1);

// The charset's name as glibc's iconv compares it: upper case, only the characters it keeps, and
// no "//" suffix, so that spellings of one name share a converter.
std::string iconv_key(const std::string &charset)
{
    std::string key;
    for (const char c : charset.substr(0, charset.find('/')))
        if (g_ascii_isalnum(c) || std::strchr("_-.,:", c))
            key += g_ascii_toupper(c);
    return key;
}

// Converters to UTF-8 that this thread keeps open, the most recently used last. Opening one
// loads its charset's module and closing the last one unloads it, under a lock that all threads
// share: per word or part that cost a hundred times the conversion. Each holds some 33 KB of
// glibc's buffers; a thread keeps enough for the charsets one mail's words name, as we and as
// GMime read them (read_mail.cpp), with the fallbacks.
constexpr std::size_t most_kept_converters = 32;
struct kept_converters
{
    std::vector<std::pair<std::string, GIConv>> open;

    ~kept_converters()
    {
        for (const auto &[name, cd] : open)
            g_iconv_close(cd);
    }
};
thread_local kept_converters converters;

// This thread's converter from the charset, in its initial state; no_converter when iconv has no
// such charset.
GIConv kept_converter(const std::string &charset)
{
    const std::string key = iconv_key(charset);
    auto &open = converters.open;
    const auto found = std::find_if(
        open.begin(), open.end(), [&](const auto &kept) { return kept.first == key; });
    if (found != open.end()) {
        std::rotate(found, found + 1, open.end());
        g_iconv(open.back().second, nullptr, nullptr, nullptr, nullptr);
        return open.back().second;
    }
    const GIConv cd = key.empty() ? no_converter : g_iconv_open("UTF-8", key.c_str());
    if (cd == no_converter)
        return cd;
    if (open.size() == most_kept_converters) {
        g_iconv_close(open.front().second);
        open.erase(open.begin());
    }
    open.emplace_back(key, cd);
    return cd;
}

// The bytes read in this charset, a misfit byte at a time replaced; false when iconv has no such
// charset.
bool read_as(std::string_view bytes, const std::string &charset, reading &out)
{
    // Valid UTF-8 reads as itself, as iconv reads it, without opening iconv for every part; text
    // with a NUL, which glib's check refuses, goes through iconv.
    if (charset == "UTF-8" && g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) {
        out.text = bytes;
        out.misfits = 0;
        return true;
    }
    const GIConv cd = kept_converter(charset);
    if (cd == no_converter)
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
        if (const std::string lenient = lenient_reading(charset, *in); !lenient.empty()) {
            out.text += lenient;
        } else {
            out.text += replacement;
            ++out.misfits;
        }
        ++in;
        --in_left;
        g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (!in_left)
            break;
    }
    return true;
}

// ISO-2022-JP as the EUC-JP bytes it stands for, so that EUC-JP-MS, which has the vendor rows
// (circled digits, Roman numerals, NEC and IBM kanji) that senders' ISO-2022-JP carries and that
// glibc's ISO-2022-JP decoders lack, reads it. An unknown escape becomes a byte EUC-JP has not.
std::string iso2022jp_as_eucjp(std::string_view bytes)
{
    enum class set { ascii, katakana, jis0208, jis0212 } now = set::ascii;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b) {
            const std::string_view rest = bytes.substr(i + 1, 3);
            const auto escape = [&](std::string_view code, set to) {
                if (rest.substr(0, code.size()) != code)
                    return false;
                now = to;
                i += code.size();
                return true;
            };
            if (!escape("(B", set::ascii) && !escape("(J", set::ascii)
                && !escape("(I", set::katakana) && !escape("$B", set::jis0208)
                && !escape("$@", set::jis0208) && !escape("$(D", set::jis0212)
                && !escape("$(Q", set::jis0208)) // JIS X 0213 plane 1: its JIS X 0208 part
                out += '\xff';
        } else if (c == 0x0e || c == 0x0f) { // SO/SI: half-width katakana in and out
            now = c == 0x0e ? set::katakana : set::ascii;
        } else if (c <= 0x20 || c >= 0x7f || now == set::ascii) {
            out += static_cast<char>(c);
        } else if (now == set::katakana) {
            out += '\x8e';
            out += static_cast<char>(c | 0x80);
        } else {
            if (now == set::jis0212)
                out += '\x8f';
            out += static_cast<char>(c | 0x80);
        }
    }
    return out;
}

bool read_declared(std::string_view bytes, const std::string &charset, reading &out)
{
    if (charset == "ISO-2022-JP")
        return read_as(iso2022jp_as_eucjp(bytes), "EUC-JP-MS", out);
    return read_as(bytes, charset, out);
}

// Charsets whose text is not ASCII where it looks like ASCII: every byte of theirs counts.
bool ascii_compatible(const std::string &charset)
{
    for (const char *family : { "UTF-7", "UTF-16", "UTF-32", "UCS-", "UNICODE", "ISO-2022", "HZ" })
        if (charset.rfind(family, 0) == 0)
            return false;
    return true;
}

// Whether a declared reading fails on most of what the charset had to read: its misfits against
// the bytes beyond ASCII (all bytes in a charset that is no ASCII superset).
bool fails_on_most(std::string_view bytes, const std::string &charset, const reading &read)
{
    if (read.misfits == 0)
        return false;
    const std::size_t counted = ascii_compatible(charset)
        ? std::count_if(bytes.begin(), bytes.end(), [](char c) { return c & 0x80; })
        : bytes.size();
    return read.misfits * 2 > counted;
}

std::string lower_trimmed(std::string_view label)
{
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    while (!label.empty() && is_blank(label.front()))
        label.remove_prefix(1);
    while (!label.empty() && is_blank(label.back()))
        label.remove_suffix(1);
    return ascii_lower(label);
}

// In one pass: replacing each NUL in place would move the rest of the text each time.
void no_nul(std::string &text)
{
    if (text.find('\0') == std::string::npos)
        return;
    std::string marked;
    marked.reserve(text.size() + text.size() / 2);
    append_nul_marked(marked, text);
    text.swap(marked);
}

struct encoding
{
    const char *reading; // as iconv names it; empty: no charset at all
    const char *labels; // separated by spaces
};

// The WHATWG Encoding Standard's labels, each read as the encoding it names, that encoding as
// glibc's iconv knows it. Mail is not the web in three places: labels that name ASCII are read as
// no declaration (8-bit bytes under them fit no declared charset, so the fallbacks read them);
// UTF-7, ISO-2022-KR and ISO-2022-CN, which browsers refuse, are read; and "utf-16" keeps iconv's
// byte-order mark detection.
const encoding whatwg[] = {
    { "UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8" },
    { "IBM866", "866 cp866 csibm866 ibm866" },
    { "ISO-8859-2",
        "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 "
        "iso_8859-2:1987 l2 latin2" },
    { "ISO-8859-3",
        "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 "
        "iso_8859-3:1988 l3 latin3" },
    { "ISO-8859-4",
        "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 "
        "iso_8859-4:1988 l4 latin4" },
    { "ISO-8859-5",
        "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 "
        "iso_8859-5 iso_8859-5:1988" },
    { "ISO-8859-6",
        "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 "
        "iso-8859-6-e iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 "
        "iso_8859-6:1987" },
    { "ISO-8859-7",
        "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 "
        "iso8859-7 iso88597 iso_8859-7 iso_8859-7:1987 sun_eu_greek" },
    { "ISO-8859-8",
        "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 "
        "iso8859-8 iso88598 iso_8859-8 iso_8859-8:1988 visual csiso88598i "
        "iso-8859-8-i logical" },
    { "ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6" },
    { "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913" },
    { "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914" },
    { "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9" },
    { "ISO-8859-16", "iso-8859-16" },
    { "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r" },
    { "KOI8-RU", "koi8-ru koi8-u" },
    { "MACINTOSH", "csmacintosh mac macintosh x-mac-roman" },
    { "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874" },
    { "CP1250", "cp1250 windows-1250 x-cp1250" },
    { "CP1251", "cp1251 windows-1251 x-cp1251" },
    { "CP1252",
        "cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
        "iso_8859-1 iso_8859-1:1987 l1 latin1 windows-1252 x-cp1252" },
    { "",
        "ansi_x3.4-1968 ascii us-ascii csascii iso-ir-6 iso646-us iso_646.irv:1991 cp367 "
        "ibm367 us" },
    { "CP1253", "cp1253 windows-1253 x-cp1253" },
    { "CP1254",
        "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 "
        "iso_8859-9:1989 l5 latin5 windows-1254 x-cp1254" },
    { "CP1255", "cp1255 windows-1255 x-cp1255" },
    { "CP1256", "cp1256 windows-1256 x-cp1256" },
    { "CP1257", "cp1257 windows-1257 x-cp1257" },
    { "CP1258", "cp1258 windows-1258 x-cp1258" },
    { "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian" },
    { "GB18030",
        "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk "
        "gb18030 cp936 ms936 windows-936 euc-cn" },
    { "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5" },
    { "EUC-JP-MS", "cseucpkdfmtjapanese euc-jp x-euc-jp" },
    { "ISO-2022-JP", "csiso2022jp iso-2022-jp iso-2022-jp-1 iso-2022-jp-2 iso-2022-jp-3" },
    { "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis cp932" },
    { "CP949",
        "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 "
        "ksc5601 ksc_5601 windows-949 cp949 uhc" },
    { "ISO-2022-KR", "csiso2022kr iso-2022-kr" },
    { "ISO-2022-CN", "iso-2022-cn" },
    { "ISO-2022-CN-EXT", "iso-2022-cn-ext" },
    { "UTF-16BE", "unicodefffe utf-16be" },
    { "UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16le" },
    { "UTF-16", "utf-16" },
    { "UTF-7", "utf-7 unicode-1-1-utf-7 csunicode11utf7 x-unicode-2-0-utf-7" },
    { "", "unknown-8bit x-unknown unknown default x-user-defined replacement" },
};

// The table by label, made once: a mail may name a charset in every word.
const encoding *whatwg_encoding(const std::string &label)
{
    static const std::unordered_map<std::string_view, const encoding *> by_label = [] {
        std::unordered_map<std::string_view, const encoding *> labels;
        for (const encoding &e : whatwg) {
            const std::string_view names = e.labels;
            for (std::size_t at = 0; at < names.size();) {
                const std::size_t end = std::min(names.find(' ', at), names.size());
                labels.emplace(names.substr(at, end - at), &e);
                at = end + 1;
            }
        }
        return labels;
    }();
    const auto found = by_label.find(label);
    return found == by_label.end() ? nullptr : found->second;
}
} // namespace

std::string charset_reading(std::string_view label)
{
    const std::string name = lower_trimmed(label);
    if (name.empty())
        return name;
    if (const encoding *known = whatwg_encoding(name))
        return known->reading;
    gmime_ready();
    const char *iconv_name = g_mime_charset_iconv_name(name.c_str());
    std::string reading = iconv_name ? iconv_name : name;
    std::transform(reading.begin(), reading.end(), reading.begin(),
        [](unsigned char c) { return static_cast<char>(g_ascii_toupper(c)); });
    return reading;
}

void append_nul_marked(std::string &out, std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nul = std::min(text.find('\0', at), text.size());
        out.append(text.substr(at, nul - at));
        if (nul < text.size())
            out += replacement;
        at = nul + 1;
    }
}

std::string text_to_utf8(std::string_view bytes, std::string_view declared)
{
    const std::string named = charset_reading(declared);
    reading best, next;
    bool any = !named.empty() && read_declared(bytes, named, best); // unknown to iconv: none
    if (!any || fails_on_most(bytes, named, best)) {
        for (const char *fallback : { "UTF-8", "GB18030", "CP1252" }) {
            if (best.misfits == 0 && any)
                break;
            if (fallback == named || !read_as(bytes, fallback, next))
                continue;
            if (!any || next.misfits < best.misfits)
                std::swap(best, next);
            any = true;
        }
    }
    no_nul(best.text);
    return best.text;
}

void keep_converters_for(std::string_view label)
{
    kept_converter(charset_reading(label));
    const std::string name(label.substr(0, label.find('*')));
    if (const char *gmime_name = g_mime_charset_iconv_name(name.c_str()))
        kept_converter(gmime_name);
}

std::size_t kept_converter_count()
{
    return converters.open.size();
}
