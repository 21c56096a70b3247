// Reading a secret file, refused when its mode lets others at it.
#include "base/secret_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string read_secret(const std::string &path, const std::string &what, secret_kind kind)
{
    struct stat about
    {
    };
    if (::stat(path.c_str(), &about) != 0)
        throw std::runtime_error("cannot read the " + what + " file " + path);
    if (about.st_mode & S_IROTH)
        throw std::runtime_error("the " + what + " file " + path + " is readable by others");
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file)
        throw std::runtime_error("cannot read the " + what + " file " + path);
    std::string secret = text.str();
    if (kind == secret_kind::password && !secret.empty() && secret.back() == '\n')
        secret.pop_back();
    return secret;
}
