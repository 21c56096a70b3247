// Where the store's Redis is and how to reach it, as a redis:// or rediss:// address names it.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct redis_endpoint
{
    bool tls = false;
    std::string host, port;
    int db = 0;
    std::string password; // empty: no AUTH
    std::string ca; // PEM file; empty: the system's roots
    // Further nodes of the same Redis Cluster, HOST and PORT, asked for its slot map in turn.
    std::vector<std::pair<std::string, std::string>> other_seeds;
};

// redis://HOST:PORT[/DB] or rediss://..., or several nodes of one Cluster as
// redis://HOST:PORT,HOST:PORT...; throws std::runtime_error saying what is wrong.
redis_endpoint parse_redis_url(const std::string &url);
