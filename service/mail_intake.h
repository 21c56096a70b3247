// SMTP's intake wired to the rest: a message is read, put in the form a fetch serves, and stored.
#pragma once

#include "mail/reply_budget.h"
#include "smtp/intake.h"
#include "store/mail_store.h"

class mail_intake final : public intake
{
public:
    mail_intake(mail_store &store, reply_limits served) : store(store), served(served) { }

    const std::string &domain() const override { return store.domain(); }
    void accepts(const std::string &address, std::function<void(recipient)> done) override;
    void deliver(const std::vector<std::string> &recipients, std::string message,
        std::function<void(delivery)> done) override;

private:
    mail_store &store;
    const reply_limits served;
};
