// The mailboxes, under one lock; lapsed ones are dropped whenever the store is used.
#include "mail_store.h"

#include "log.h"

#include <algorithm>

mail_store::mail_store(std::string domain, store_limits l, clock c)
    : mail_domain(lower(std::move(domain))), limits(l), now(std::move(c))
{
}

bool mail_store::valid_name(const std::string &name)
{
    const auto allowed = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '.' || c == '_' || c == '-';
    };
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), allowed);
}

std::string mail_store::lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

void mail_store::lapse_old()
{
    const auto oldest = now() - limits.lapse;
    for (auto box = boxes.begin(); box != boxes.end();) {
        if (box->second.renewed < oldest) {
            log_event("mailbox " + box->first + " lapsed");
            box = boxes.erase(box);
        } else {
            ++box;
        }
    }
}

mail_store::claim mail_store::apply(
    const std::string &session, const std::string &name, std::string &address)
{
    address = lower(name) + "@" + mail_domain;
    const std::lock_guard<std::mutex> hold(lock);
    lapse_old();
    const auto box = boxes.find(address);
    if (box != boxes.end()) {
        if (box->second.owner != session)
            return claim::taken;
        box->second.renewed = now();
        return claim::granted;
    }
    if (boxes.size() >= limits.max_mailboxes)
        return claim::full;
    boxes[address] = { session, now(), {} };
    return claim::granted;
}

mail_store::read mail_store::fetch(
    const std::string &session, const std::string &address, std::vector<stored_mail> &mails)
{
    const std::lock_guard<std::mutex> hold(lock);
    lapse_old();
    const auto box = boxes.find(lower(address));
    if (box == boxes.end())
        return read::unknown;
    if (box->second.owner != session)
        return read::not_yours;
    box->second.renewed = now();
    mails.assign(box->second.mails.begin(), box->second.mails.end());
    return read::mails;
}

bool mail_store::accepts(const std::string &address)
{
    const std::lock_guard<std::mutex> hold(lock);
    lapse_old();
    return boxes.count(lower(address)) != 0;
}

bool mail_store::deliver(const std::string &address, stored_mail mail)
{
    const std::lock_guard<std::mutex> hold(lock);
    lapse_old();
    const auto box = boxes.find(lower(address));
    if (box == boxes.end())
        return false;
    auto &mails = box->second.mails;
    mails.push_back(std::move(mail));
    while (mails.size() > limits.max_mails)
        mails.pop_front();
    return true;
}
