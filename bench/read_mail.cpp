// Reads generated messages as the SMTP intake does. read_mail tabs|spaces|lt [megabytes] reads one
// of lines of that byte, for peak-memory measurements with /usr/bin/time -v; read_mail nul prints
// the rows for 1 MiB of NULs in the subject and in the body beside 1 MiB of 'a'; read_mail words
// the rows for 1 MiB of unclosed encoded words in the headers GMime decodes beside 1 MiB of 'a';
// read_mail parts [megabytes] the row for one mail of that many megabytes of small parts, and
// read_mail fields [megabytes] for one whose header block is that many megabytes of short fields,
// each with its peak RSS.
#include "mail/read_mail.h"
#include "mail/reply_budget.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const std::string head = "From: a@example.com\r\nTo: b@lapse.test\r\n";

double seconds_to_read(const std::string &message)
{
    const auto start = std::chrono::steady_clock::now();
    read_mail(message, reply_limits {});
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
    const stored_mail mail = read_mail(message, reply_limits {});
    std::printf("%zu bytes in, %zu bytes of body served\n", message.size(),
        mail.body ? mail.body->size() : 0);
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
    else if (!std::strcmp(kind, "fields"))
        fields_row(size);
    else
        filled(kind, size);
}
