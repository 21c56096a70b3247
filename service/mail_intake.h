// SMTP's intake wired to the rest: a message is read, put in the form a fetch serves, and stored.
#pragma once

#include "mail/reply_budget.h"
#include "net/event_loops.h"
#include "net/worker_threads.h"
#include "smtp/intake.h"
#include "store/mail_store.h"

#include <optional>

class mail_intake final : public intake
{
public:
    // Reads each mail at once, on the caller's thread.
    mail_intake(mail_store &store, reply_limits served) : store(store), served(served) { }
    // Reads each mail on a worker thread of its own, one per loop, so that a large or hostile
    // mail holds no loop; the store is then asked from the loop that delivered it.
    mail_intake(mail_store &store, reply_limits served, event_loops &loops)
        : store(store), served(served), loops(&loops), readers(std::in_place, loops.size())
    {
    }

    const std::string &domain() const override { return store.domain(); }
    void accepts(const std::string &address, std::function<void(recipient)> done) override;
    void deliver(const std::vector<std::string> &recipients, std::string message,
        std::function<void(delivery)> done) override;

private:
    // The message read, and written in the form a fetch serves: once, off the loops.
    static mail_ptr served_mail_of(
        const std::string &message, const reply_limits &limits, std::int64_t arrival);
    void keep(const std::vector<std::string> &recipients, mail_ptr mail,
        std::function<void(delivery)> done);

    mail_store &store;
    const reply_limits served;
    event_loops *loops = nullptr;
    std::optional<worker_threads> readers;
};
