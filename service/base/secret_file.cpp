// Reading a secret file, refused when its mode lets others at it.
#include "base/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace {
// What the mode lets others do with a secret: nobody but the owner may change it, and only the
// owner and the file's group may read it. systemd's LoadCredential= hands a service its copy with
// mode 0400 and a read ACL for the service's user, which stat shows as 0440 with group root, or,
// where ACLs are missing, as 0400 owned by that user: never writable by a group, so no group is
// let write. A named ACL entry shows in the group bits, so that is checked too.
const char *exposure(mode_t mode)
{
    if (mode & (S_IWGRP | S_IWOTH))
        return "writable by others than its owner";
    if (mode & S_IROTH)
        return "readable by others";
    return nullptr;
}
} // namespace

std::string read_secret(const std::string &path, const std::string &what, secret_kind kind)
{
    const auto fail = [&](const std::string &why) {
        return std::runtime_error("the " + what + " file " + path + " " + why);
    };
    // The mode is read from the file that is then read, not from a name that may change between.
    // O_NONBLOCK: a FIFO given by mistake is refused below instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw fail("cannot be read");
    const struct closer
    {
        int fd;
        ~closer() { ::close(fd); }
    } closing { fd };
    struct stat about
    {
    };
    if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode))
        throw fail("is not a readable file");
    if (const char *why = exposure(about.st_mode))
        throw fail(std::string("is ") + why);
    std::string secret;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        secret.append(chunk, static_cast<std::size_t>(n));
    if (n < 0)
        throw fail("cannot be read");
    if (kind == secret_kind::password && !secret.empty() && secret.back() == '\n')
        secret.pop_back();
    return secret;
}
