// Leases of a shared count, one slot per loop: a slot is written by its own loop but for the rare
// gathering of every lease when the shared count finds no room.
#include "http/leased_budget.h"

namespace {
// Each loop its own slot, in the order the loops first count.
std::size_t slot_of_this_thread(std::size_t loops)
{
    static std::atomic<std::size_t> next { 0 };
    thread_local const std::size_t own = next++;
    return own % loops;
}

// A keeper's count sits in a block of its own, padded past a cache line, so that two loops'
// keepers never share one.
struct padded_keep
{
    std::shared_ptr<leased_budget> budget;
    char apart[128] = {};
    void operator()(const void *) { budget.reset(); }
};
} // namespace

leased_budget::leased_budget(std::size_t limit) : most(limit), lease(limit / 256) { }

std::shared_ptr<leased_budget> leased_budget::made(std::size_t limit)
{
    std::shared_ptr<leased_budget> budget(new leased_budget(limit));
    for (slot &s : budget->loops)
        s.keeper = std::shared_ptr<const void>(budget.get(), padded_keep { budget });
    // The owners' handle: when the last of them goes, the keepers let go of the budget, which
    // then lives only as long as the replies that keep it; the slots' keepers never hold it alone.
    leased_budget *const raw = budget.get();
    return std::shared_ptr<leased_budget>(
        raw, [budget = std::move(budget)](leased_budget *b) mutable {
            b->let_keepers_go();
            budget.reset();
        });
}

void leased_budget::let_keepers_go()
{
    for (slot &s : loops)
        s.keeper.reset();
}

std::shared_ptr<const void> leased_budget::keeper() const
{
    return mine().keeper;
}

const leased_budget::slot &leased_budget::mine() const
{
    return loops[slot_of_this_thread(loops.size())];
}

leased_budget::slot &leased_budget::mine()
{
    return loops[slot_of_this_thread(loops.size())];
}

bool leased_budget::take_shared(std::size_t bytes)
{
    if (used.fetch_add(bytes) + bytes <= most)
        return true;
    used -= bytes;
    return false;
}

std::size_t leased_budget::all_spare() const
{
    std::size_t spare = 0;
    for (const slot &s : loops)
        spare += s.spare.load(std::memory_order_relaxed);
    return spare;
}

void leased_budget::gather()
{
    std::size_t gathered = 0;
    for (slot &s : loops)
        gathered += s.spare.exchange(0);
    used -= gathered;
}

bool leased_budget::room_for(std::size_t bytes) const
{
    const std::size_t taken = used.load(std::memory_order_relaxed);
    if (taken + bytes <= most + mine().spare.load(std::memory_order_relaxed))
        return true;
    return taken + bytes <= most + all_spare();
}

bool leased_budget::take(std::size_t bytes)
{
    slot &s = mine();
    std::size_t spare = s.spare.load(std::memory_order_relaxed);
    while (spare >= bytes)
        if (s.spare.compare_exchange_weak(spare, spare - bytes))
            return true;
    if (lease > 0 && take_shared(bytes + lease)) {
        s.spare += lease;
        return true;
    }
    if (take_shared(bytes))
        return true;
    gather();
    return take_shared(bytes);
}

void leased_budget::add(std::size_t bytes)
{
    if (bytes > 0)
        used += bytes;
}

// The rest of a lease past two is given back to the shared count, so that a loop keeps little
// that others may need.
void leased_budget::give_back(std::size_t bytes)
{
    if (bytes == 0)
        return;
    slot &s = mine();
    std::size_t spare = s.spare.fetch_add(bytes) + bytes;
    if (spare > 2 * lease && s.spare.compare_exchange_strong(spare, lease))
        used -= spare - lease;
}
