// One regular expression for the whole address, then one for each node it lists.
#include "store/redis_url.h"

#include <regex>
#include <stdexcept>
#include <tuple>

// Checks the whole address against one pattern, throwing if it does not fit, then walks its nodes:
// a:1,[::1]:2 gives host a, port 1, and one other seed, ::1 without its brackets, port 2.
redis_endpoint parse_redis_url(const std::string &url)
{
    static const std::string node = R"((?:\[[^\]]+\]|[^:/\[\],]+):[0-9]{1,5})";
    static const std::regex form(
        "^(rediss?)://(" + node + "(?:," + node + ")*)(?:/([0-9]{1,2}))?$");
    static const std::regex each(R"((?:\[([^\]]+)\]|([^:/\[\],]+)):([0-9]{1,5}))");
    std::smatch part;
    if (!std::regex_match(url, part, form))
        throw std::runtime_error("not a redis://HOST:PORT[,HOST:PORT...][/DB] address: " + url);
    redis_endpoint e;
    e.tls = part[1] == "rediss";
    e.db = part[3].matched ? std::stoi(part[3].str()) : 0;
    // The iterator points into this string, so it needs a name to outlive the loop.
    const std::string nodes = part[2].str();
    for (std::sregex_iterator n(nodes.begin(), nodes.end(), each), end; n != end; ++n)
        e.other_seeds.emplace_back((*n)[1].matched ? (*n)[1].str() : (*n)[2].str(), (*n)[3].str());
    // The pattern demands at least one node, so front() exists.
    std::tie(e.host, e.port) = e.other_seeds.front();
    e.other_seeds.erase(e.other_seeds.begin());
    return e;
}
