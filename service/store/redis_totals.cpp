// A figure that would refuse is read afresh first, so one process alone is exact.
#include "store/redis_totals.h"

#include "base/log.h"
#include "store/redis_keys.h"
#include "store/redis_scripts.h"

#include <atomic>

static_assert(total_shards == 16);

redis_totals::redis_totals(std::shared_ptr<redis_router> r, std::function<long long()> s)
    : router(std::move(r)), shift(std::move(s))
{
}

redis_totals::figures redis_totals::estimate()
{
    const std::lock_guard<std::mutex> hold(lock);
    figures sum;
    for (const figures &f : shards) {
        sum.boxes += f.boxes;
        sum.bytes += f.bytes;
    }
    return sum;
}

void redis_totals::opened(const std::string &address, long long till)
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++shards[shard_of(address)].boxes;
    }
    run_script(*router, redis_calls::totals_open(address, till), shift(),
        [](std::optional<redis_reply>) {});
}

void redis_totals::renewed(const std::string &address, long long till)
{
    run_script(*router, redis_calls::totals_renew(address, till), shift(),
        [](std::optional<redis_reply>) {});
}

void redis_totals::grew(const std::string &address, long long bytes)
{
    const std::lock_guard<std::mutex> hold(lock);
    const unsigned shard = shard_of(address);
    shards[shard].bytes += bytes;
    unsent_bytes[shard][address] += bytes;
}

void redis_totals::refresh(std::function<void()> then)
{
    const auto left = std::make_shared<std::atomic<unsigned>>(total_shards);
    for (unsigned shard = 0; shard < total_shards; ++shard) {
        std::map<std::string, long long> added;
        {
            const std::lock_guard<std::mutex> hold(lock);
            added.swap(unsent_bytes[shard]);
        }
        script_call call = redis_calls::totals_read(shard, added); // before `added` moves
        run_script(*router, std::move(call), shift(),
            [self = shared_from_this(), shard, left, then, added = std::move(added)](
                std::optional<redis_reply> r) {
                {
                    const std::lock_guard<std::mutex> hold(self->lock);
                    if (r && r->type == redis_reply::array && r->items.size() == 2)
                        self->shards[shard] = { r->items[0].number, r->items[1].number };
                    else
                        for (const auto &[address, bytes] : added)
                            self->unsent_bytes[shard][address] += bytes;
                }
                if (r && r->type == redis_reply::error)
                    log_error("store: Redis answered an error: " + r->string);
                if (--*left == 0 && then)
                    then();
            });
    }
}

void redis_totals::when_known(
    std::function<bool(const figures &)> fits, std::function<void(bool)> then)
{
    if (fits(estimate()))
        return then(true);
    refresh([self = shared_from_this(), fits, then] { then(fits(self->estimate())); });
}
