// Each key's name under its hash tag, the part of the name Redis Cluster places by.
#include "store/redis_keys.h"

#include "store/redis_slots.h"

// Builds each key name by plain concatenation, checking nothing in its input. The text in braces
// alone picks the cluster slot, so an address's mailbox and files keys always land together, while
// session, client and other keys may land elsewhere.
std::string mailbox_key(const std::string &address, const char *part)
{
    return "lapse:{" + address + "}:" + part;
}

std::string session_key(const std::string &session)
{
    return "lapse:{session:" + session + "}:boxes";
}

std::string client_key(const std::string &client)
{
    return "lapse:{client:" + client + "}:boxes";
}

std::string network_key(const std::string &network)
{
    return "lapse:{network:" + network + "}:boxes";
}

std::string files_key(const std::string &address)
{
    return mailbox_key(address, "files");
}

std::string handle_key(const std::string &handle)
{
    return "lapse:{handle:" + handle + "}";
}

std::string pointer_key(const std::string &token)
{
    return "lapse:{file:" + token + "}";
}

unsigned shard_of(const std::string &address)
{
    // The remainder stays below total_shards, as total_keys needs: slot 3999 gives shard 15.
    return redis_key_slot(address) % total_shards;
}

std::vector<std::string> total_keys(unsigned shard)
{
    // One tag for both keys puts them in one slot, so a single script may touch both.
    const std::string tag = "lapse:{total:" + std::to_string(shard) + "}:";
    return { tag + "boxes", tag + "bytes" };
}

std::string client_field(const counted_client &client)
{
    return client.network.empty() ? client.address : client.address + " " + client.network;
}

counted_client client_of_field(std::string_view field)
{
    // Splits at the first space, so "A N" gives address "A" and network "N"; an address holding a
    // space would not survive the round trip.
    const std::size_t space = field.find(' ');
    if (space == std::string_view::npos)
        return { std::string(field) };
    return { std::string(field.substr(0, space)), std::string(field.substr(space + 1)) };
}
