// The service's mailboxes: who claimed which address, the mails held for it, and when it lapses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct stored_mail
{
    std::optional<std::string> subject, body, from, to; // absent headers stay absent
    std::int64_t time = 0; // arrival, seconds since 1970
};

struct store_limits
{
    std::chrono::seconds lapse { 120 }; // a mailbox not fetched this long lapses
    std::size_t max_mailboxes = 1000;
    std::size_t max_mails = 200; // per mailbox; the oldest go first
};

class mail_store
{
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;
    mail_store(std::string domain, store_limits limits, clock now = std::chrono::steady_clock::now);

    const std::string &domain() const { return mail_domain; }

    // A user name the service accepts: 1 to 64 of ASCII letters, digits, '.', '_', '-'.
    static bool valid_name(const std::string &name);

    enum class claim { granted, taken, full };
    // Claims name@domain for a session; the same session claiming again keeps its mails.
    claim apply(const std::string &session, const std::string &name, std::string &address);

    enum class read { mails, not_yours, unknown };
    // The mails of an address, in the order they arrived; renews the mailbox.
    read fetch(
        const std::string &session, const std::string &address, std::vector<stored_mail> &mails);

    // Whether mail for this address is taken (a live mailbox at the domain).
    bool accepts(const std::string &address);
    // Keeps a mail for a live mailbox; false when there is none.
    bool deliver(const std::string &address, stored_mail mail);

private:
    struct mailbox
    {
        std::string owner;
        std::chrono::steady_clock::time_point renewed;
        std::deque<stored_mail> mails;
    };
    void lapse_old();
    static std::string lower(std::string text);

    const std::string mail_domain;
    const store_limits limits;
    const clock now;
    std::mutex lock;
    std::map<std::string, mailbox> boxes; // by lower-case address
};
