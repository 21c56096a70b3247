// The HTTP client object: one cookie-keeping HTTPS connection to the service, kept for the
// program's life.
#pragma once

#include "protocol.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class service_client
{
public:
    service_client(service_settings settings, std::vector<std::string> headers);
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
    int poll_time() const; // ms until the silence limit, at least 1 and at most 1000

    struct handles;
    handles &set_up();

    const service_settings settings;
    const std::vector<std::string> header_lines;
    std::unique_ptr<handles> curl; // written once, under `publish`, by the requesting thread
    std::mutex publish;
    std::atomic<bool> interrupted { false };
};
