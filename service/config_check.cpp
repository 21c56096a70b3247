// Each file is opened as the service would open it, so that a check finds what a start would.
#include "config_check.h"

#include "base/secret_file.h"
#include "net/tls.h"
#include "store/redis_store.h"
#include "store/redis_url.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <exception>
#include <functional>

namespace {
// The problem `read` throws, if any, after `what`.
void note(
    std::vector<std::string> &problems, const std::string &what, const std::function<void()> &read)
{
    try {
        read();
    } catch (const std::exception &e) {
        problems.push_back(what + ": " + e.what());
    }
}
} // namespace

std::vector<std::string> setting_problems(const companion_options &o)
{
    std::vector<std::string> problems;
    note(problems, "--cert and --key", [&] { tls_config(o.cert, o.key); });
    if (o.store == "memory")
        return problems;
    note(problems, "--store", [&] { parse_redis_url(o.store); });
    if (!o.store_password_file.empty())
        note(problems, "--store-password-file",
            [&] { read_secret(o.store_password_file, "store password", secret_kind::password); });
    if (!o.store_ca.empty())
        note(problems, "--store-ca " + o.store_ca, [&] {
            boost::asio::ssl::context client(boost::asio::ssl::context::tls_client);
            client.load_verify_file(o.store_ca);
        });
    return problems;
}

std::optional<std::string> store_problem(
    const companion_options &o, std::chrono::milliseconds patience)
{
    if (o.store == "memory")
        return std::nullopt;
    boost::asio::io_context loop;
    redis_store store({ &loop }, o.domain, o.limits, store_endpoint(o));
    std::optional<recipient_state> answer;
    // A lookup that writes nothing, as /readyz asks.
    store.accepts("check@" + o.domain, [&](recipient_state r) { answer = r; });
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!answer && loop.run_one_until(deadline)) { }
    // What is still under way is answered before the store goes, within the same patience.
    bool closed = false;
    store.close([&] { closed = true; });
    loop.restart();
    while (!closed && loop.run_one_until(std::chrono::steady_clock::now() + patience)) { }
    if (!answer)
        return "--store " + o.store + ": no answer within " + std::to_string(patience.count())
            + " ms";
    if (*answer == recipient_state::unavailable)
        return "--store " + o.store + ": the store cannot be asked (the log above says why)";
    return std::nullopt;
}
