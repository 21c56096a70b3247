// SMTP's intake wired to the rest: a message is read, put in the form a fetch serves, and stored.
#pragma once

#include "mail/read_mail.h"
#include "net/event_loops.h"
#include "net/worker_threads.h"
#include "smtp/intake.h"
#include "store/mail_store.h"

#include <optional>

class mail_intake final : public intake
{
public:
    // What a message becomes: read, and written in the form a fetch serves. A read may outlive the
    // intake (a stop leaves a long one to end alone): a reader holds only what it owns.
    using reader = std::function<mail_ptr(const std::string &message, std::int64_t arrival)>;
    static mail_ptr served_mail_of(const std::string &message, const read_limits &reading,
        const reply_limits &served, std::int64_t arrival);

    // Reads each mail at once, on the caller's thread.
    mail_intake(mail_store &store, read_limits reading, reply_limits served);
    // Reads every mail that a loop delivers, large or small, on one of as many reader threads as
    // there are loops, so that no mail holds a loop however its reading goes; the store is then
    // asked from the loop that delivered it. A mail delivered from a thread that is no loop is
    // read there, at once. `read` is served_mail_of with `reading` and `served` when none is given.
    mail_intake(mail_store &store, read_limits reading, reply_limits served, event_loops &loops,
        reader read = {});

    const std::string &domain() const override { return store.domain(); }
    void accepts(const std::string &address, std::function<void(recipient)> done) override;
    std::size_t held_while_taken(std::size_t message_bytes) const override;
    void deliver(const std::vector<std::string> &recipients, std::string message,
        std::function<void(delivery)> done) override;

private:
    void keep(const std::vector<std::string> &recipients, mail_ptr mail,
        std::function<void(delivery)> done);

    mail_store &store;
    const reader read;
    event_loops *loops = nullptr;
    std::optional<worker_threads> readers; // last: gone before what their results use
};
