// The HTTP client objects: one cookie-keeping HTTPS connection to the service, kept for the
// program's life, and the download of one file from the service.
#pragma once

#include "service_settings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The cookies of the service's session, kept by libcurl for the requests of several threads at
// once: the client's and its downloads'.
class cookie_jar;
std::shared_ptr<cookie_jar> make_cookie_jar();

// One request's libcurl handles, with the limits and the failures that the client and the
// downloads share.
class transfer;

class service_client
{
public:
    // With a jar, the client keeps its cookies there; without, to itself.
    service_client(service_settings settings, std::vector<std::string> headers,
        std::shared_ptr<cookie_jar> jar = {});
    ~service_client();
    service_client(const service_client &) = delete;
    service_client &operator=(const service_client &) = delete;

    // Claims the mailbox for a user name; the decoded reply.
    nlohmann::json apply(const std::string &name);
    // Fetches the mails of an address; the decoded reply.
    nlohmann::json fetch(const std::string &email);

    const std::string &site() const { return settings.site; }

    // From any thread: the request under way fails at once and no later one is sent.
    void interrupt();

private:
    nlohmann::json post(const char *path, const std::string &form);

    transfer &set_up();

    const service_settings settings;
    const std::vector<std::string> header_lines;
    const std::shared_ptr<cookie_jar> jar; // outlives the handles that use it
    std::unique_ptr<transfer> curl; // written once, under `publish`, by the requesting thread
    std::mutex publish;
    std::atomic<bool> interrupted { false };
};

// A failure in a line for the trace: the address, the reply's status once one has come (0: none),
// and the detail.
std::string failure_line(const std::string &url, long status, const std::string &detail);

// Why a download failed; what() is its failure_line.
class download_error : public mailbox_error
{
public:
    enum class cause {
        status, // the reply's status was not 200
        too_large, // more than the limits' max_file bytes
        silent, // nothing received for the silence limit
        interrupted, // interrupt() was called
        refused, // the keep function refused a piece
        transport, // connection, TLS, the total time, a reply cut short: libcurl's words
    };
    download_error(
        cause why, long status, const std::string &url, std::string detail, std::string phrase = {})
        : mailbox_error(failure_line(url, status, detail)), why(why), status(status),
          detail(std::move(detail)), phrase(std::move(phrase))
    {
    }
    const cause why;
    const long status; // the reply's HTTP status, 0 when none came
    const std::string detail;
    // For a transport failure, what failed in the user's words (UTF-8 Chinese), before `detail`.
    const std::string phrase;
};

// One GET of a file from the service, over a connection of its own: the client's trust settings,
// its fixed headers, and the session's cookies when a jar is given. run() on one thread, once;
// interrupt() from any thread.
class file_download
{
public:
    // Takes a piece of the body; false ends the download (download_error::cause::refused).
    using keep_function = std::function<bool(const char *data, std::size_t size)>;
    // Body bytes received so far and the length the reply declares, 0 while it declares none.
    using progress_function = std::function<void(std::int64_t received, std::int64_t total)>;

    file_download(service_settings settings, std::vector<std::string> headers,
        std::shared_ptr<cookie_jar> jar = {});
    ~file_download();
    file_download(const file_download &) = delete;
    file_download &operator=(const file_download &) = delete;

    // Fetches `url`, an https address of the service, and hands its body to `keep` as it comes,
    // once the reply's status is 200 and only then, the bytes as sent (no encoding is asked for).
    // Throws download_error when the download fails, whatever `keep` was handed.
    void run(const std::string &url, const keep_function &keep, const progress_function &progress);

    // From any thread: the download under way fails at once, and one not yet begun at its start.
    void interrupt();

private:
    const service_settings settings;
    const std::vector<std::string> header_lines;
    const std::shared_ptr<cookie_jar> jar;
    std::unique_ptr<transfer> curl; // made by the constructor
    std::atomic<bool> interrupted { false };
};
