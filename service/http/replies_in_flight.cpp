// Counts kept where they are paid: a shared piece's holders under one of many locks, a client's
// count found once for its connection, and a reply's own bytes in its loop's lease of the budget.
#include "http/replies_in_flight.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// How many replies hold each large piece, in shards, so that replies sharing no piece share no
// lock: the first holder counts the piece, the last one gives it back.
class replies_in_flight::shared_holders
{
public:
    bool first(const std::string *piece)
    {
        shard &s = of(piece);
        const std::lock_guard<std::mutex> hold(s.lock);
        return ++s.holders[piece] == 1;
    }
    bool last(const std::string *piece)
    {
        shard &s = of(piece);
        const std::lock_guard<std::mutex> hold(s.lock);
        const auto found = s.holders.find(piece);
        if (--found->second > 0)
            return false;
        s.holders.erase(found);
        return true;
    }

private:
    struct shard
    {
        std::mutex lock;
        std::unordered_map<const std::string *, std::size_t> holders;
    };
    shard &of(const std::string *piece)
    {
        return shards[(reinterpret_cast<std::uintptr_t>(piece) >> 6) % shards.size()];
    }
    std::array<shard, 64> shards;
};

// One count per client address (or network) that has a connection open, gone with its last one.
class replies_in_flight::client_counts
    : public std::enable_shared_from_this<replies_in_flight::client_counts>
{
public:
    explicit client_counts(std::size_t limit) : limit(limit) { }

    std::shared_ptr<byte_budget> of(const std::string &key)
    {
        const std::lock_guard<std::mutex> hold(lock);
        std::weak_ptr<byte_budget> &kept = counts[key];
        if (auto found = kept.lock())
            return found;
        std::shared_ptr<byte_budget> made(
            new byte_budget(limit), [owner = shared_from_this(), key](byte_budget *gone) {
                owner->forget(key);
                delete gone;
            });
        kept = made;
        return made;
    }

private:
    void forget(const std::string &key)
    {
        const std::lock_guard<std::mutex> hold(lock);
        // A connection from the same client may have made a count afresh meanwhile.
        if (const auto found = counts.find(key); found != counts.end() && found->second.expired())
            counts.erase(found);
    }

    const std::size_t limit;
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<byte_budget>> counts;
};

replies_in_flight::replies_in_flight(std::size_t limit, std::size_t client_limit)
    : budget(leased_budget::made(limit)), shared(std::make_shared<shared_holders>()),
      addresses(client_limit ? std::make_shared<client_counts>(client_limit) : nullptr),
      networks(client_limit ? std::make_shared<client_counts>(client_limit) : nullptr)
{
}

replies_in_flight::share replies_in_flight::share_of(const client_info &client)
{
    share who;
    if (!addresses)
        return who;
    const counted_client counted = client.counted();
    if (!counted.address.empty())
        who.address = addresses->of(counted.address);
    if (!counted.network.empty())
        who.network = networks->of(counted.network);
    return who;
}

replies_in_flight::reservation::reservation(reservation &&other) noexcept
    : all(other.all), address(other.address), network(other.network),
      most(std::exchange(other.most, 0))
{
}

replies_in_flight::reservation &replies_in_flight::reservation::operator=(
    reservation &&other) noexcept
{
    give_back();
    all = other.all;
    address = other.address;
    network = other.network;
    most = std::exchange(other.most, 0);
    return *this;
}

replies_in_flight::reservation::~reservation()
{
    give_back();
}

void replies_in_flight::reservation::give_back()
{
    if (most == 0)
        return;
    all->give_back(most);
    for (byte_budget *count : { address, network })
        if (count)
            count->give_back(most);
    most = 0;
}

replies_in_flight::reservation replies_in_flight::reserve(std::size_t most, const share &who)
{
    if (most == 0 || !budget->take(most))
        return {};
    reservation taken(budget.get(), most); // gives back whatever was taken if a share is full
    if (who.address) {
        if (!who.address->take(most))
            return {};
        taken.address = who.address.get();
    }
    if (who.network) {
        if (!who.network->take(most))
            return {};
        taken.network = who.network.get();
    }
    return taken;
}

bool replies_in_flight::room_for(std::size_t most, const share &who) const
{
    return budget->room_for(most) && (!who.address || who.address->room_for(most))
        && (!who.network || who.network->room_for(most));
}

// A reply's copied pieces count in it, its large ones once among their holders (the first one to
// hold a piece counts it at once, so that whoever holds it finds it counted), its client's share
// all of it.
struct replies_in_flight::held
{
    leased_budget *all;
    std::shared_ptr<const void> keeps_all; // its loop's keeper: no count shared with other loops
    std::shared_ptr<shared_holders> shared; // none when it holds no large piece
    std::vector<std::shared_ptr<const std::string>> large; // kept to the last: their addresses key
    share who;
    std::size_t copied = 0, whole = 0;

    void give_back()
    {
        std::size_t given = copied;
        for (const auto &piece : large)
            given += shared->last(piece.get()) ? piece->size() : 0;
        all->give_back(given);
        for (byte_budget *count : { who.address.get(), who.network.get() })
            if (count)
                count->give_back(whole);
    }
};

replies_in_flight::held replies_in_flight::count(const reply_pieces &pieces, const share &who)
{
    held counted { budget.get(), budget->keeper(), nullptr, {}, who };
    std::size_t newly_shared = 0;
    for (const auto &piece : pieces) {
        counted.whole += piece->size();
        if (piece->size() <= shared_piece) {
            counted.copied += piece->size();
            continue;
        }
        counted.large.push_back(piece);
        if (shared->first(piece.get()))
            newly_shared += piece->size();
    }
    if (!counted.large.empty())
        counted.shared = shared;
    budget->add(newly_shared);
    return counted;
}

reply_pieces replies_in_flight::attach(reply_pieces pieces, held counted)
{
    const auto first = pieces.front();
    pieces.front() = { first.get(),
        [first, counted = std::move(counted)](const void *) mutable { counted.give_back(); } };
    return pieces;
}

reply_pieces replies_in_flight::hold(reply_pieces pieces, reservation taken, const share &who)
{
    if (pieces.empty())
        return pieces;
    held counted = count(pieces, who);
    // Counted before the reservation leaves: the counts never dip below the truth.
    budget->add(counted.copied);
    for (byte_budget *count : { who.address.get(), who.network.get() })
        if (count)
            count->add(counted.whole);
    taken.give_back();
    return attach(std::move(pieces), std::move(counted));
}

reply_pieces replies_in_flight::hold_within(reply_pieces pieces, const share &who)
{
    if (pieces.empty())
        return pieces;
    held counted = count(pieces, who);
    // Each take sees what the ones before it counted, the shared pieces' too.
    if (budget->take(counted.copied)) {
        if (!who.address || who.address->take(counted.whole)) {
            if (!who.network || who.network->take(counted.whole))
                return attach(std::move(pieces), std::move(counted));
            if (who.address)
                who.address->give_back(counted.whole);
        }
        budget->give_back(counted.copied);
    }
    counted.copied = counted.whole = 0; // only its shared pieces are counted: they go as they came
    counted.give_back();
    return {};
}
