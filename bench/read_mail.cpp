// Reads one generated message as the SMTP intake does, for peak-memory measurements with
// /usr/bin/time -v: read_mail tabs|spaces|lt [megabytes].
#include "mail/mime.h"
#include "mail/reply_budget.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "tabs";
    const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10) << 20;
    const char fill = !std::strcmp(kind, "spaces") ? ' ' : !std::strcmp(kind, "lt") ? '<' : '\t';
    std::string message = "From: a@example.com\r\nTo: b@lapse.test\r\nSubject: fill\r\n\r\n";
    while (message.size() < size) // lines of 998 bytes, as SMTP allows
        message += std::string(998, fill) + "\r\n";
    const stored_mail mail = read_mail(message, reply_limits {});
    std::printf("%zu bytes in, %zu bytes of body served\n", message.size(),
        mail.body ? mail.body->size() : 0);
}
