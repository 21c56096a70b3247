// The shared store: every mailbox in Redis, so that any number of service processes serve it.
#pragma once

#include "store/mail_store.h"
#include "store/redis_url.h"

#include <boost/asio/io_context.hpp>

class redis_store final : public mail_store
{
public:
    // Added to Redis's clock, so that tests can move time on; zero otherwise.
    using shift = std::function<std::chrono::milliseconds()>;
    // A few connections to each Redis node for the process, however many its loops
    // (redis_router.h); a call is answered on the loop that asked, and a call from a thread that
    // runs no loop on the first loop. The endpoint names one Redis, or one or more nodes of a Redis
    // Cluster.
    redis_store(std::vector<boost::asio::io_context *> loops, std::string domain,
        store_limits limits, redis_endpoint endpoint, shift later = {});
    ~redis_store() override;

    void claim(const std::string &session, const std::string &name, const client_info &client,
        std::function<void(claim_result, const std::string &)> done) override;
    void fetch(const std::string &session, const std::string &address,
        std::function<void(read, std::vector<mail_ptr>)> done) override;
    void accepts(const std::string &address, std::function<void(recipient)> done) override;
    void deliver(const std::vector<std::string> &recipients, mail_ptr mail,
        std::function<void(delivery)> done) override;
    void attachment(
        const std::string &token, std::function<void(file, kept_attachment)> done) override;
    void close(std::function<void()> done) override;
    void readings(std::vector<metrics::gauge> &out) override;

    // Shared with the answers under way and the totals' timer, which may outlive the store.
    struct core;

private:
    std::shared_ptr<core> state;
};
