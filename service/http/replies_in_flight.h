// The replies made and not yet sent, all connections together, within one budget, and each client
// address and network within a share of it: a client that reads nothing keeps its replies until
// the write deadline, and a crowd of them, or one client with many connections, would keep
// memory, or everyone's room, without end.
#pragma once

#include "base/client_info.h"
#include "http/fetch_reply.h"
#include "http/leased_budget.h"
#include "net/byte_budget.h"

#include <cstddef>
#include <memory>

class replies_in_flight
{
public:
    // A piece larger than this is sent from where it is kept, one copy for every reply that holds
    // it, and counted once; a smaller one is copied into each reply's records and counted in each.
    static constexpr std::size_t shared_piece = 16 << 10;

    // `client_limit` 0: no share per client.
    replies_in_flight(std::size_t limit, std::size_t client_limit);
    replies_in_flight(const replies_in_flight &) = delete;
    replies_in_flight &operator=(const replies_in_flight &) = delete;

    // What one client holds: its address's count and its network's, shared by its connections;
    // none for own networks.
    struct share
    {
        std::shared_ptr<byte_budget> address, network;
    };
    // Found once a connection: a lock, then a count shared with no lock.
    share share_of(const client_info &client);

    // Room for up to `most` bytes while a reply is made, given back when it goes, whatever ends
    // the making; empty when there is none.
    class reservation
    {
    public:
        reservation() = default;
        reservation(reservation &&other) noexcept;
        reservation &operator=(reservation &&other) noexcept;
        ~reservation();
        explicit operator bool() const { return most > 0; }

    private:
        friend class replies_in_flight;
        reservation(leased_budget *all, std::size_t most) : all(all), most(most) { }
        void give_back();
        // The owner's budget, and the client's counts that its connection keeps: both outlive the
        // requests they count.
        leased_budget *all = nullptr;
        byte_budget *address = nullptr, *network = nullptr;
        std::size_t most = 0;
    };
    reservation reserve(std::size_t most, const share &who);
    // Whether a reply of up to `most` bytes would find room now.
    bool room_for(std::size_t most, const share &who) const;

    // The reply made within `taken`: from now on it counts what it holds (its copied pieces, and
    // its shared ones once among every reply that holds them; its client's share all of it), for
    // as long as anyone holds it, the budget's owner gone or not.
    reply_pieces hold(reply_pieces pieces, reservation taken, const share &who);
    // The same for a reply made with no reservation before it, its bytes known only once made:
    // empty when they find no room.
    reply_pieces hold_within(reply_pieces pieces, const share &who);

private:
    class shared_holders;
    class client_counts;
    struct held; // what one reply holds, and how it gives it back
    held count(const reply_pieces &pieces, const share &who);
    static reply_pieces attach(reply_pieces pieces, held counted);

    const std::shared_ptr<leased_budget> budget;
    std::shared_ptr<shared_holders> shared;
    std::shared_ptr<client_counts> addresses, networks;
};
