// The mails of recently fetched mailboxes, each under the version it was read at, so that a fetch
// of an unchanged mailbox is answered without reading its mails again; bounded in entries and
// bytes.
#pragma once

#include "base/stored_mail.h"

#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class mail_cache
{
public:
    mail_cache(std::size_t entries, std::size_t bytes);

    // The mails kept for this address at this version; an entry of another version is dropped.
    std::optional<std::vector<mail_ptr>> find(const std::string &address, long long version);
    // Keeps them, the least recently used entries going first when a bound is passed.
    void keep(const std::string &address, long long version, std::vector<mail_ptr> mails);

private:
    struct entry
    {
        std::string address;
        long long version;
        std::vector<mail_ptr> mails;
        std::size_t bytes;
    };
    using place = std::list<entry>::iterator;
    void drop(place p);

    const std::size_t most_entries, most_bytes;
    std::mutex lock;
    std::list<entry> order; // most recently used first
    std::unordered_map<std::string, place> by_address;
    std::size_t bytes = 0;
};
