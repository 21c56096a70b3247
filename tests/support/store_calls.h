// The memory store's answers, which it gives at once: a claim, a fetch and a delivery as plain
// results, for the suites that set a store's state or look at it beside a conversation.
#pragma once

#include "store/mail_store.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

inline mail_store::claim_result claim(mail_store &store, const std::string &session,
    const std::string &name, const client_info &client = { "192.0.2.1", false })
{
    mail_store::claim_result got = mail_store::claim_result::unavailable;
    store.claim(
        session, name, client, [&](mail_store::claim_result c, const std::string &) { got = c; });
    return got;
}

// The mails read back from the objects a fetch serves.
inline std::pair<mail_store::read, std::vector<std::shared_ptr<parsed_mail>>> fetch(
    mail_store &store, const std::string &session, const std::string &address)
{
    std::pair<mail_store::read, std::vector<std::shared_ptr<parsed_mail>>> got {
        mail_store::read::unavailable, {}
    };
    store.fetch(session, address, [&](mail_store::read r, std::vector<mail_ptr> m) {
        got.first = r;
        for (const mail_ptr &served : m)
            got.second.push_back(std::make_shared<parsed_mail>(parsed_form(served->json).value()));
    });
    return got;
}

inline mail_store::delivery deliver(
    mail_store &store, const std::vector<std::string> &to, const parsed_mail &mail)
{
    mail_store::delivery got;
    store.deliver(to, std::make_shared<stored_mail>(stored_form(mail)),
        [&](mail_store::delivery d) { got = d; });
    return got;
}
