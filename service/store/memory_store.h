// The embedded store: every mailbox in this process's memory, under one lock; it answers at once.
// Fetches, the bulk of the traffic, share the lock, so that polling clients do not queue on it.
#pragma once

#include "store/mail_store.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

class memory_store final : public mail_store
{
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;
    memory_store(
        std::string domain, store_limits limits, clock now = std::chrono::steady_clock::now);

    void claim(const std::string &session, const std::string &name, const client_info &client,
        std::function<void(claim_result, const std::string &)> done) override;
    void fetch(const std::string &session, const std::string &address,
        std::function<void(read, std::vector<mail_ptr>)> done) override;
    void accepts(const std::string &address, std::function<void(recipient)> done) override;
    void deliver(const std::vector<std::string> &recipients, mail_ptr mail,
        std::function<void(delivery)> done) override;
    void attachment(
        const std::string &token, std::function<void(file, kept_attachment)> done) override;
    void readings(std::vector<metrics::gauge> &out) override;

    // Bytes of mail held in all, for the byte limit's checks.
    std::size_t bytes_held();

private:
    using time_point = std::chrono::steady_clock::time_point;
    struct mailbox
    {
        // The session, and the client's address and network unless it is one of our own.
        std::string owner, client, network;
        std::atomic<time_point> renewed; // set by fetches under the shared lock, once a step
        time_point indexed; // its place in by_renewal, which may be older than `renewed`
        std::deque<mail_ptr> mails;
        std::size_t bytes = 0;
    };
    struct last_holder
    {
        std::string session;
        time_point lapsed;
    };
    using box_iterator = std::map<std::string, mailbox>::iterator;

    claim_result claim_new(
        const std::string &address, const std::string &session, const client_info &client);
    bool lapse_due(time_point t) const;
    void renew(mailbox &box, time_point t) const;
    // Calls look(box, now) for a live mailbox under the shared lock, unless a lapse is due.
    template<typename Look> bool fetched_shared(const std::string &key, Look &look);
    void lapse_old();
    void forget(box_iterator box);
    // Whether the mailbox holds a mail read from the same message (its identity).
    static bool holds_already(const mailbox &box, const stored_mail &mail);
    bool store_one(mailbox &box, const mail_ptr &mail, std::size_t size);
    // A mail's attachments are found by token while any mailbox holds the mail.
    void index_files(const mail_ptr &mail);
    void unindex_files(const mail_ptr &mail);

    const store_limits limits;
    const clock now;
    const std::chrono::steady_clock::duration renewal_step; // a second, or less for short lapses
    std::shared_mutex lock;
    std::map<std::string, mailbox> boxes; // by lower-case address
    // Lapse order by `indexed`: a renewal only sets `renewed`, and a mailbox found here renewed
    // since is put back in its place, so that a fetch changes no index.
    std::set<std::pair<time_point, std::string>> by_renewal;
    std::unordered_map<std::string, std::size_t> per_session, per_client, per_network; // live
    std::map<std::string, last_holder> lapsed; // lapsed addresses, kept a day
    std::deque<std::pair<time_point, std::string>> lapsed_order;
    std::size_t held_bytes = 0;
    struct held_file
    {
        mail_ptr mail; // the mail whose attachment it is
        std::size_t at; // its place among the mail's attachments
        std::size_t holders; // mailboxes that hold the mail
    };
    std::unordered_map<std::string, held_file> files; // by token
};
