// Reads generated messages as the SMTP intake does. read_mail tabs|spaces|lt [megabytes] reads one
// of lines of that byte, for peak-memory measurements with /usr/bin/time -v; read_mail nul prints
// the rows for 1 MiB of NULs in the subject and in the body beside 1 MiB of 'a'; read_mail words
// the rows for 1 MiB of unclosed encoded words in the headers GMime decodes beside 1 MiB of 'a';
// read_mail parts [megabytes] the row for one mail of that many megabytes of small parts, and
// read_mail fields [megabytes] for one whose header block is that many megabytes of short fields,
// each with its peak RSS; read_mail costly the rows for mails of 32 KiB whose cost is not in their
// size (words in many charsets, nested messages, a tag of many attributes, parts and names in
// many charsets), each beside 32 KiB of plain text, and two of them read on every core at once;
// read_mail served NAME FILE... the row for each named mail file (as mails.py writes them, LF line
// ends) read and written in its served form as the intake does, the median of many batches.
#include "mail/read_mail.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
const std::string head = "From: a@example.com\r\nTo: b@lapse.test\r\n";

double seconds_to_read(const std::string &message)
{
    const auto start = std::chrono::steady_clock::now();
    read_mail(message, {}, {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A mail with 1 MiB of the byte in its subject or its body.
std::string filled_mail(bool in_subject, char fill)
{
    const std::string mib(1 << 20, fill);
    return head + "Subject: " + (in_subject ? mib : "s") + "\r\n\r\n" + (in_subject ? "x" : mib);
}

void nul_rows()
{
    for (const bool in_subject : { true, false }) {
        const double nul = seconds_to_read(filled_mail(in_subject, '\0')),
                     a = seconds_to_read(filled_mail(in_subject, 'a'));
        std::printf("| read a mail with 1 MiB of NULs in its %s | linear: within a few times "
                    "the same of 'a' | %.1f ms | %.2fx of 1 MiB of 'a', %.1f ms |\n",
            in_subject ? "subject" : "body", nul * 1e3, nul / a, a * 1e3);
    }
}

// Where a header of 1 MiB stands: the text before and after it.
struct header_place
{
    const char *name, *before, *after;
};
const header_place header_places[] = {
    { "subject", "Subject: ", "\r\n\r\nbody\r\n" },
    { "Content-Type", "Subject: s\r\nContent-Type: ", "\r\n\r\nbody\r\n" },
    { "part's Content-Type parameter",
        "Subject: s\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n--p\r\n"
        "Content-Type: text/plain; name=\"",
        "\"\r\n\r\nbody\r\n--p--\r\n" },
};

// A mail with 1 MiB of the unit in that place.
std::string header_filled_mail(const header_place &place, const std::string &unit)
{
    std::string fill;
    while (fill.size() < (1 << 20))
        fill += unit;
    return head + place.before + fill + place.after;
}

void words_rows()
{
    for (const header_place &place : header_places) {
        const double words = seconds_to_read(header_filled_mail(place, "=?x?B?a")),
                     a = seconds_to_read(header_filled_mail(place, "a"));
        std::printf("| read a mail with 1 MiB of unclosed encoded words in its %s | linear: "
                    "within a few times the same of 'a' | %.1f ms | %.2fx of 1 MiB of 'a', "
                    "%.1f ms |\n",
            place.name, words * 1e3, words / a, a * 1e3);
    }
}

long peak_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One row: the peak memory of reading `message`, which `what` describes and `flag` bounds.
void memory_row(const std::string &message, const std::string &what, const char *flag)
{
    const long before = peak_kib();
    const double taken = seconds_to_read(message);
    std::printf("| read one mail of %.1f MB in %s | bounded by %s, freed after | peak RSS %.1f MiB "
                "| %.1f MiB before reading (the message and the process); %.0f ms |\n",
        message.size() / 1e6, what.c_str(), flag, peak_kib() / 1024.0, before / 1024.0,
        taken * 1e3);
}

void parts_row(std::size_t size)
{
    const std::string part = "--p\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    std::string message
        = head + "Subject: parts\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n";
    std::size_t parts = 0;
    for (; message.size() + part.size() < size; ++parts)
        message += part;
    message += "--p--\r\n";
    memory_row(message, std::to_string(parts) + " parts of 1 byte", "--mime-parts");
}

void fields_row(std::size_t size)
{
    std::string message = head + "Subject: fields\r\n";
    std::size_t fields = 0;
    for (; message.size() < size; ++fields)
        message += "X:y\r\n";
    message += "\r\nbody\r\n";
    memory_row(message, "a header block of " + std::to_string(fields) + " fields of 3 bytes",
        "--header-fields");
}

void filled(const char *kind, std::size_t size)
{
    const char fill = !std::strcmp(kind, "spaces") ? ' ' : !std::strcmp(kind, "lt") ? '<' : '\t';
    std::string message = head + "Subject: fill\r\n\r\n";
    while (message.size() < size) // lines of 998 bytes, as SMTP allows
        message += std::string(998, fill) + "\r\n";
    const parsed_mail mail = read_mail(message, {}, {});
    std::printf("%zu bytes in, %zu bytes of body served\n", message.size(),
        mail.body ? mail.body->size() : 0);
}
// The median of several readings: one reading of 32 KiB is too short to time alone.
double median_seconds_to_read(const std::string &message)
{
    std::vector<double> times;
    for (int i = 0; i < 21; ++i)
        times.push_back(seconds_to_read(message));
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

constexpr std::size_t costly_size = 32 << 10;
const char *const ten_charsets[] = { "iso-8859-2", "iso-8859-5", "koi8-r", "windows-1251",
    "iso-8859-7", "gb18030", "big5", "shift_jis", "euc-kr", "iso-8859-15" };

// Encoded words in `charsets` of the ten, in turn.
std::string subject_in_charsets(std::size_t charsets)
{
    std::string subject;
    for (std::size_t i = 0; subject.size() < costly_size; ++i)
        subject
            += std::string(" =?") + ten_charsets[i % charsets] + "?Q?w" + std::to_string(i) + "?=";
    return head + "Subject:" + subject + "\r\n\r\nbody\r\n";
}

// Messages each in the one before, or side by side in one multipart.
std::string forwarded_messages(bool nested)
{
    const std::string level = nested
        ? "Subject: n\r\nContent-Type: message/rfc822\r\n\r\n"
        : "--p\r\nContent-Type: message/rfc822\r\n\r\nSubject: n\r\n\r\nb\r\n";
    std::string message
        = head + (nested ? "" : "Subject: s\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n");
    while (message.size() + level.size() < costly_size)
        message += level;
    return message + (nested ? "Subject: n\r\n\r\nbody\r\n" : "--p--\r\n");
}

// Distinct attributes on one tag, or each on a tag of its own.
std::string html_attributes(bool one_tag)
{
    std::string html = one_tag ? "<p" : "";
    for (std::size_t i = 0; html.size() < costly_size; ++i)
        html += (one_tag ? " a" : "<p a") + std::to_string(i) + (one_tag ? "=x" : "=x>");
    return head + "Subject: s\r\nContent-Type: text/html\r\n\r\n" + html + ">text</p>\r\n";
}

std::string parts_in_charsets(std::size_t charsets)
{
    std::string message = head + "Subject: s\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n";
    for (std::size_t i = 0; message.size() < costly_size; ++i)
        message += std::string("--p\r\nContent-Type: text/plain; charset=")
            + (charsets ? ten_charsets[i % charsets] : "utf-8") + "\r\n\r\nx\r\n";
    return message + "--p--\r\n";
}

// Attachments named by RFC 2231 values in `charsets` of the ten, in turn, or all in UTF-8.
std::string names_in_charsets(std::size_t charsets)
{
    std::string message = head + "Subject: s\r\nContent-Type: multipart/mixed; boundary=p\r\n\r\n";
    for (std::size_t i = 0; message.size() < costly_size; ++i)
        message += std::string("--p\r\nContent-Disposition: attachment; filename*=")
            + (charsets ? ten_charsets[i % charsets] : "utf-8") + "''%E9\r\n\r\nx\r\n";
    return message + "--p--\r\n";
}

// Mails read a second by as many threads as there are cores, each reading the mail over and over,
// as event loops or readers do: a lock that every reading takes shows as no more than one
// thread's rate.
double mails_a_second_on_every_core(const std::string &message, unsigned threads)
{
    constexpr int each = 40;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < threads; ++i)
        readers.emplace_back([&] {
            for (int n = 0; n < each; ++n)
                read_mail(message, {}, {});
        });
    for (std::thread &reader : readers)
        reader.join();
    return threads * each
        / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void every_core_rows(const std::string &plain)
{
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const std::pair<const char *, std::string> mails[] = {
        { "plain text", plain },
        { "a Subject of encoded words in 10 charsets", subject_in_charsets(10) },
        { "text parts in 10 charsets", parts_in_charsets(10) },
    };
    for (const auto &[what, message] : mails) {
        const double one = mails_a_second_on_every_core(message, 1),
                     all = mails_a_second_on_every_core(message, threads);
        std::printf("| read mails of 32 KiB on %u threads at once: %s | near %u times one "
                    "thread's rate | %.0f mails/s | %.1fx of one thread, %.0f mails/s |\n",
            threads, what, threads, all, all / one, one);
    }
}

// Each costly mail beside plain text of its size and beside the same mail without what makes it
// costly, which shows what is left: the work of its words, parts and tags.
void costly_rows()
{
    const std::string plain = head + "Subject: s\r\n\r\n" + std::string(costly_size, 'a') + "\r\n";
    const double a = median_seconds_to_read(plain);
    const struct
    {
        const char *what;
        std::string message;
        const char *like;
        std::string same_work;
    } cases[] = {
        { "a Subject of encoded words in 10 charsets", subject_in_charsets(10), "in one charset",
            subject_in_charsets(1) },
        { "nested message/rfc822 parts", forwarded_messages(true), "side by side",
            forwarded_messages(false) },
        { "one HTML tag of many distinct attributes", html_attributes(true), "on a tag each",
            html_attributes(false) },
        { "text parts in 10 charsets", parts_in_charsets(10), "all in UTF-8",
            parts_in_charsets(0) },
        { "attachments named in 10 charsets", names_in_charsets(10), "all in UTF-8",
            names_in_charsets(0) },
    };
    for (const auto &c : cases) {
        const double taken = median_seconds_to_read(c.message),
                     like = median_seconds_to_read(c.same_work);
        std::printf("| read a mail of 32 KiB: %s | within a few times 32 KiB of plain text | "
                    "%.2f ms | %.1fx of plain text, %.3f ms; %.1fx of the same %s, %.2f ms |\n",
            c.what, taken * 1e3, taken / a, a * 1e3, taken / like, c.like, like * 1e3);
    }
    every_core_rows(plain);
}
// The file's message as SMTP hands it over: CR LF line ends.
std::string message_in(const char *path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    std::string message;
    for (const char c : text.str())
        message += c == '\n' ? "\r\n" : std::string(1, c);
    return message;
}

// Microseconds to read a message and write its served form, the median of batches of readings.
double served_microseconds(const std::string &message)
{
    constexpr int batch = 500;
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < batch; ++n)
            stored_form(read_mail(message, {}, {}));
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2] / batch * 1e6;
}

void served_rows(int args, char **names_and_paths)
{
    for (int i = 0; i + 1 < args; i += 2) {
        const std::string message = message_in(names_and_paths[i + 1]);
        const bool plain = !std::strcmp(names_and_paths[i], "plain");
        std::printf("| read a %.1f KB mail in-process and write its served form: %s | %s | %.1f µs "
                    "| one thread, the median of 21 batches of 500 |\n",
            message.size() / 1e3, names_and_paths[i], plain ? "at most 25 µs" : "-",
            served_microseconds(message));
    }
}
} // namespace

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "tabs";
    const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10) << 20;
    if (!std::strcmp(kind, "nul"))
        nul_rows();
    else if (!std::strcmp(kind, "words"))
        words_rows();
    else if (!std::strcmp(kind, "parts"))
        parts_row(size);
    else if (!std::strcmp(kind, "costly"))
        costly_rows();
    else if (!std::strcmp(kind, "served"))
        served_rows(argc - 2, argv + 2);
    else if (!std::strcmp(kind, "fields"))
        fields_row(size);
    else
        filled(kind, size);
}
