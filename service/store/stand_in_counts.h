// The places a claim takes in a count whose Redis master cannot be asked, kept in this process
// until their mailbox lapses, so that a lost master refuses only its own mailboxes' claims.
#pragma once

#include <map>
#include <mutex>
#include <string>

class stand_in_counts
{
public:
    // As count_reserve.lua answers: "held" when the address has its place already, "full", or
    // "added". Times in ms on the store's clock; a place is kept until `till`.
    std::string reserve(const std::string &counter, const std::string &address, std::size_t limit,
        long long now, long long till);
    void release(const std::string &counter, const std::string &address);
    // Drops the places lapsed by `now`, so that what is kept is bounded by the live mailboxes.
    void forget_lapsed(long long now);

private:
    std::mutex lock; // guards what follows
    std::map<std::string, std::map<std::string, long long>>
        places; // lapse time by counter, address
};
