// The mailboxes in memory: a lapse index ordered by renewal, counts per session and client
// address, and byte totals per mailbox and in all.
#include "store/memory_store.h"

#include "base/ascii.h"
#include "base/log.h"

#include <algorithm>

memory_store::memory_store(std::string domain, store_limits l, clock c)
    : mail_store(std::move(domain)), limits(l), now(std::move(c)),
      renewal_step(
          std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), l.lapse / 16))
{
}

std::size_t memory_store::bytes_held()
{
    const std::shared_lock<std::shared_mutex> hold(lock);
    return held_bytes;
}

// The lapse first, so that a quiet store does not go on showing what lapsed.
void memory_store::readings(std::vector<metrics::gauge> &out)
{
    const std::unique_lock<std::shared_mutex> hold(lock);
    lapse_old();
    out.push_back({ "lapsemail_mailboxes", "Live mailboxes, as this process sees them", {},
        static_cast<double>(boxes.size()) });
    out.push_back({ "lapsemail_mail_bytes", "Bytes of mail kept, as this process sees them", {},
        static_cast<double>(held_bytes) });
    out.push_back({ "lapsemail_kept_files", "Attachments kept, each once however many hold it", {},
        static_cast<double>(files.size()) });
}

bool memory_store::lapse_due(time_point t) const
{
    return !by_renewal.empty() && by_renewal.begin()->first + limits.lapse < t;
}

void memory_store::forget(box_iterator box)
{
    mailbox &b = box->second;
    by_renewal.erase({ b.indexed, box->first });
    if (--per_session[b.owner] == 0)
        per_session.erase(b.owner);
    if (!b.client.empty() && --per_client[b.client] == 0)
        per_client.erase(b.client);
    if (!b.network.empty() && --per_network[b.network] == 0)
        per_network.erase(b.network);
    held_bytes -= b.bytes;
    for (const mail_ptr &mail : b.mails)
        unindex_files(mail);
    boxes.erase(box);
}

void memory_store::lapse_old()
{
    const time_point t = now();
    while (lapse_due(t)) {
        const auto box = boxes.find(by_renewal.begin()->second);
        mailbox &b = box->second;
        const time_point renewed = b.renewed;
        if (renewed + limits.lapse >= t) { // fetched since it was indexed
            by_renewal.erase(by_renewal.begin());
            b.indexed = renewed;
            by_renewal.insert({ renewed, box->first });
            continue;
        }
        const time_point when = renewed + limits.lapse;
        log_event("mailbox " + box->first + " lapsed");
        lapsed[box->first] = { b.owner, when };
        lapsed_order.emplace_back(when, box->first);
        forget(box);
    }
    while (!lapsed_order.empty()
        && (lapsed_order.size() > limits.lapsed_records
            || lapsed_order.front().first + limits.lapsed_kept < t)) {
        const auto record = lapsed.find(lapsed_order.front().second);
        if (record != lapsed.end() && record->second.lapsed == lapsed_order.front().first)
            lapsed.erase(record);
        lapsed_order.pop_front();
    }
}

mail_store::claim_result memory_store::claim_new(
    const std::string &address, const std::string &session, const client_info &client)
{
    if (boxes.size() >= limits.max_mailboxes)
        return claim_result::full;
    const auto held = per_session.find(session);
    if (held != per_session.end() && held->second >= limits.session_mailboxes)
        return claim_result::session_full;
    const auto [counted, network] = client.counted();
    const auto from = per_client.find(counted);
    if (!counted.empty() && from != per_client.end() && from->second >= limits.address_mailboxes)
        return claim_result::address_full;
    const auto within = per_network.find(network);
    if (!network.empty() && within != per_network.end()
        && within->second >= limits.network_mailboxes)
        return claim_result::network_full;
    mailbox &box = boxes.try_emplace(address).first->second;
    box.owner = session;
    box.client = counted;
    box.network = network;
    box.indexed = box.renewed = now();
    by_renewal.insert({ box.indexed, address });
    ++per_session[session];
    if (!counted.empty())
        ++per_client[counted];
    if (!network.empty())
        ++per_network[network];
    lapsed.erase(address);
    return claim_result::granted;
}

void memory_store::claim(const std::string &session, const std::string &name,
    const client_info &client, std::function<void(claim_result, const std::string &)> done)
{
    const std::string address = ascii_lower(name) + "@" + domain();
    claim_result outcome;
    {
        const std::lock_guard<std::shared_mutex> hold(lock);
        lapse_old();
        const auto box = boxes.find(address);
        if (box == boxes.end()) {
            outcome = claim_new(address, session, client);
        } else if (box->second.owner != session) {
            outcome = claim_result::taken;
        } else {
            box->second.renewed = now();
            outcome = claim_result::granted;
        }
    }
    done(outcome, address);
}

// A fetch records its renewal a step ahead, and the fetches within that step write nothing, so
// that clients polling one mailbox from many loops share its line unwritten: a mailbox lapses
// at most a step after its last fetch, never before.
void memory_store::renew(mailbox &box, time_point t) const
{
    if (t > box.renewed.load(std::memory_order_relaxed))
        box.renewed = t + renewal_step;
}

template<typename Look> bool memory_store::fetched_shared(const std::string &key, Look &look)
{
    const time_point t = now();
    const std::shared_lock<std::shared_mutex> hold(lock);
    const auto box = boxes.find(key);
    if (box == boxes.end() || lapse_due(t))
        return false;
    look(box, t);
    return true;
}

void memory_store::fetch(const std::string &session, const std::string &address,
    std::function<void(read, std::vector<mail_ptr>)> done)
{
    const std::string key = ascii_lower(address);
    read outcome = read::unknown;
    std::vector<mail_ptr> mails;
    const auto look = [&](box_iterator box, time_point t) {
        if (box->second.owner != session) {
            outcome = read::not_yours;
            return;
        }
        outcome = read::mails;
        renew(box->second, t);
        mails.assign(box->second.mails.begin(), box->second.mails.end());
    };
    if (!fetched_shared(key, look)) {
        const std::lock_guard<std::shared_mutex> hold(lock);
        lapse_old();
        auto box = boxes.find(key);
        if (box == boxes.end()) {
            // A client that slept past the lapse comes back to its address, empty.
            const auto record = lapsed.find(key);
            if (record != lapsed.end() && record->second.session == session
                && claim_new(key, session, client_info { {}, true }) == claim_result::granted) {
                log_event("mailbox " + key + " renewed for its last holder");
                box = boxes.find(key);
            }
        }
        if (box != boxes.end())
            look(box, now());
    }
    done(outcome, std::move(mails));
}

void memory_store::accepts(const std::string &address, std::function<void(recipient)> done)
{
    recipient found;
    {
        const std::lock_guard<std::shared_mutex> hold(lock);
        lapse_old();
        const std::string key = ascii_lower(address);
        found = boxes.count(key)     ? recipient::live
            : lapsed.count(key) != 0 ? recipient::resting
                                     : recipient::unknown;
    }
    done(found);
}

bool memory_store::holds_already(const mailbox &box, const stored_mail &mail)
{
    return !mail.identity.empty()
        && std::any_of(box.mails.begin(), box.mails.end(),
            [&](const mail_ptr &held) { return held->identity == mail.identity; });
}

bool memory_store::store_one(mailbox &box, const mail_ptr &mail, std::size_t size)
{
    // What the oldest mails free when they make room; nothing is dropped unless the mail fits.
    std::size_t freed = 0, dropped = 0;
    while (dropped < box.mails.size()
        && (box.bytes - freed + size > limits.mailbox_bytes
            || box.mails.size() - dropped + 1 > limits.max_mails))
        freed += box.mails[dropped++]->bytes;
    if (held_bytes - freed + size > limits.store_bytes)
        return false;
    for (std::size_t i = 0; i < dropped; ++i)
        unindex_files(box.mails[i]);
    box.mails.erase(box.mails.begin(), box.mails.begin() + static_cast<long>(dropped));
    box.mails.push_back(mail);
    index_files(mail);
    box.bytes += size - freed;
    held_bytes += size - freed;
    return true;
}

void memory_store::index_files(const mail_ptr &mail)
{
    for (std::size_t i = 0; i < mail->attachments.size(); ++i)
        ++files.try_emplace(mail->attachments[i].token, held_file { mail, i, 0 })
              .first->second.holders;
}

void memory_store::unindex_files(const mail_ptr &mail)
{
    for (const kept_attachment &a : mail->attachments) {
        const auto held = files.find(a.token);
        if (held != files.end() && --held->second.holders == 0)
            files.erase(held);
    }
}

void memory_store::attachment(
    const std::string &token, std::function<void(file, kept_attachment)> done)
{
    std::optional<kept_attachment> found;
    const auto look = [&] {
        const auto held = files.find(token);
        if (held != files.end())
            found = held->second.mail->attachments[held->second.at];
    };
    bool due = false;
    {
        const std::shared_lock<std::shared_mutex> hold(lock);
        due = lapse_due(now());
        if (!due)
            look();
    }
    if (due) { // the lapse first: the files of lapsed mailboxes go with them
        const std::lock_guard<std::shared_mutex> hold(lock);
        lapse_old();
        look();
    }
    if (found)
        done(file::found, std::move(*found));
    else
        done(file::unknown, {});
}

void memory_store::deliver(
    const std::vector<std::string> &recipients, mail_ptr mail, std::function<void(delivery)> done)
{
    const std::size_t size = mail->bytes;
    delivery report;
    {
        const std::lock_guard<std::shared_mutex> hold(lock);
        lapse_old();
        for (const std::string &recipient : recipients) {
            const auto box = boxes.find(ascii_lower(recipient));
            if (box == boxes.end())
                ++report.lapsed;
            else if (holds_already(box->second, *mail))
                ++report.stored; // a retry: the sender did not hear the first 250
            else if (size > limits.mailbox_bytes)
                ++report.too_large;
            else if (!store_one(box->second, mail, size))
                ++report.full;
            else
                ++report.stored;
        }
    }
    done(report);
}
