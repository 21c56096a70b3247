// An intake that answers at once from a fixed list of live addresses and keeps what it is given:
// the SMTP conversation driven without a store or a MIME reader.
#pragma once

#include "smtp/intake.h"

#include <set>
#include <string>
#include <vector>

class fixed_intake final : public intake
{
public:
    fixed_intake(std::string domain, std::set<std::string> live)
        : mail_domain(std::move(domain)), live(std::move(live))
    {
    }

    const std::string &domain() const override { return mail_domain; }
    void accepts(const std::string &address, std::function<void(recipient)> done) override
    {
        done(live.count(address) ? recipient::live : recipient::unknown);
    }
    void deliver(const std::vector<std::string> &recipients, std::string message,
        std::function<void(delivery)> done) override
    {
        for (const std::string &to : recipients)
            received.push_back({ to, message });
        done({ recipients.size() });
    }

    struct kept
    {
        std::string to, message;
    };
    std::vector<kept> received;

private:
    const std::string mail_domain;
    const std::set<std::string> live;
};
