// A store whose every call is counted for the operators: its outcome and how long it took.
#pragma once

#include "store/mail_store.h"

#include <memory>

class observed_store final : public mail_store
{
public:
    explicit observed_store(std::unique_ptr<mail_store> inner);

    void claim(const std::string &session, const std::string &name, const client_info &client,
        std::function<void(claim_result, const std::string &address)> done) override;
    void fetch(const std::string &session, const std::string &address,
        std::function<void(read, std::vector<mail_ptr>)> done) override;
    void accepts(const std::string &address, std::function<void(recipient)> done) override;
    void deliver(const std::vector<std::string> &recipients, mail_ptr mail,
        std::function<void(delivery)> done) override;
    void attachment(
        const std::string &token, std::function<void(file, kept_attachment)> done) override;
    void close(std::function<void()> done) override { inner->close(std::move(done)); }
    void readings(std::vector<metrics::gauge> &out) override { inner->readings(out); }

private:
    const std::unique_ptr<mail_store> inner;
};
