// What the Redis store counts across mailboxes, approximately: live mailboxes and their bytes in
// 16 shards (lapse:{total:R}:…), read once a second, with this process's own changes since.
#pragma once

#include "store/redis_router.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class redis_totals : public std::enable_shared_from_this<redis_totals>
{
public:
    struct figures
    {
        long long boxes = 0, bytes = 0;
    };
    // shift: the test clock's, in ms, as every script takes it.
    redis_totals(std::shared_ptr<redis_router> router, std::function<long long()> shift);

    // All shards together, as this process knows them.
    figures estimate();
    // A mailbox opened: in this process's figure at once, in Redis's through the claim's call.
    void opened(const std::string &address, long long till);
    void renewed(const std::string &address, long long till);
    // A stored mail's bytes: in this process's figure at once, in Redis's at the next reading.
    void grew(const std::string &address, long long bytes);

    // Passes on the bytes added and reads every shard, then calls `then`; a shard that cannot be
    // read keeps what it had, and its bytes go with the next reading (twice, when only the answer
    // was lost: the shard forgets them when their mailbox lapses).
    void refresh(std::function<void()> then);
    // Calls then() at once when the figures allow it, or else once they have been read afresh,
    // so that only a fresh figure refuses.
    void when_known(std::function<bool(const figures &)> fits, std::function<void(bool)> then);

private:
    const std::shared_ptr<redis_router> router;
    const std::function<long long()> shift;
    std::mutex lock; // guards what follows
    std::array<figures, 16> shards;
    std::array<std::map<std::string, long long>, 16> unsent_bytes; // by address
};
