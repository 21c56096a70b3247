// One byte budget for replies made on many loops, its shared count written once a lease rather
// than once a reply: each loop serves its takes from a lease of the shared count, and the bound
// stays exact, since the shared count holds every byte taken and the leases' unused rest.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

class leased_budget
{
public:
    // Made shared: each loop's keeper holds it too, until the last owner's copy goes; then it
    // lives as long as the replies that keep it.
    static std::shared_ptr<leased_budget> made(std::size_t limit);

    // Whether `bytes` more fit now: the shared count and this loop's lease first, every lease's
    // rest only when those find no room.
    bool room_for(std::size_t bytes) const;
    // Takes `bytes` when they fit; takes nothing and answers false when they do not.
    bool take(std::size_t bytes);
    // Counts `bytes` held whether they fit or not.
    void add(std::size_t bytes);
    void give_back(std::size_t bytes);
    // What keeps this budget alive for a reply made on the calling loop: a count of that loop's
    // own, so that replies made on different loops share no reference count.
    std::shared_ptr<const void> keeper() const;

private:
    explicit leased_budget(std::size_t limit);
    void let_keepers_go();
    struct alignas(64) slot
    {
        std::atomic<std::size_t> spare { 0 }; // leased from the shared count, not yet taken
        std::shared_ptr<const void> keeper;
    };
    const slot &mine() const;
    slot &mine();
    bool take_shared(std::size_t bytes);
    std::size_t all_spare() const;
    void gather(); // every lease's rest back to the shared count

    const std::size_t most, lease;
    alignas(64) std::atomic<std::size_t> used { 0 }; // taken, with the leases' rest
    std::array<slot, 32> loops;
};
