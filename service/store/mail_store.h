// The service's mailboxes as the API and SMTP sides see them: one interface, a store behind it.
#pragma once

#include "base/metrics.h"

#include "base/client_info.h"
#include "base/delivery.h"
#include "base/stored_mail.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct store_limits
{
    std::chrono::seconds lapse { 120 }; // a mailbox not fetched this long lapses
    std::size_t max_mailboxes = 10000;
    std::size_t max_mails = 200; // per mailbox; the oldest go first
    std::size_t mailbox_bytes = 16 << 20; // per mailbox; the oldest go first
    std::size_t store_bytes = std::size_t(1) << 30; // all mailboxes together
    std::size_t session_mailboxes = 5; // live mailboxes one session may hold
    std::size_t address_mailboxes = 50; // live mailboxes claimed from one client address
    // From one network (a /24, a /48): a NAT of many users, yet not every mailbox.
    std::size_t network_mailboxes = 500;
    // A lapsed address is kept for its last session this long (a client that slept), and at
    // most this many such records, the oldest dropped first.
    std::chrono::seconds lapsed_kept { 24 * 60 * 60 };
    std::size_t lapsed_records = 100000;
    // Replicas that must have a delivered mail or an opened mailbox before it is confirmed (a
    // shared store only): what a lost master takes with it is then never confirmed.
    std::size_t replicas = 0;
};

class mail_store
{
public:
    explicit mail_store(std::string domain);
    virtual ~mail_store() = default;

    const std::string &domain() const { return mail_domain; }

    // A user name the service accepts: 1 to 64 of ASCII letters, digits, '.', '_', '-'.
    static bool valid_name(const std::string &name);

    // Every call answers through its callback, at once or later on another thread; `unavailable`
    // means the store could not be asked and the caller should say so and let the client retry.
    enum class claim_result {
        granted,
        taken,
        full,
        session_full,
        address_full,
        network_full,
        unavailable
    };
    // Claims name@domain for a session; the same session claiming again keeps its mails.
    virtual void claim(const std::string &session, const std::string &name,
        const client_info &client,
        std::function<void(claim_result, const std::string &address)> done)
        = 0;

    enum class read { mails, not_yours, unknown, unavailable };
    // The mails of an address, oldest first; renews the mailbox. A session that held a lapsed
    // address gets it back, empty, unless another session has claimed it since.
    virtual void fetch(const std::string &session, const std::string &address,
        std::function<void(read, std::vector<mail_ptr>)> done)
        = 0;

    using recipient = recipient_state;
    // Whether mail for this address is taken (a live mailbox at the domain).
    virtual void accepts(const std::string &address, std::function<void(recipient)> done) = 0;

    using delivery = delivery_report;
    // Keeps the mail for each recipient that has a live mailbox, within the byte limits.
    virtual void deliver(const std::vector<std::string> &recipients, mail_ptr mail,
        std::function<void(delivery)> done)
        = 0;

    enum class file { found, unknown, unavailable };
    // The attachment a token names, while a live mailbox holds the mail it came with; `unknown`
    // for any other token alike, so that an answer tells nothing about tokens that are not.
    virtual void attachment(
        const std::string &token, std::function<void(file, kept_attachment)> done)
        = 0;

    // Before the event loops end: what is under way is answered (unavailable, where it needed a
    // shared store), and then `done` runs, on any thread. A callback still held by a connection
    // to a shared store would otherwise keep the store alive, and that connection open, for good.
    virtual void close(std::function<void()> done) { done(); }

    // What the store holds as this process sees it, and the state of its links, for a scrape.
    virtual void readings(std::vector<metrics::gauge> &) { }

private:
    const std::string mail_domain;
};
