// The store's Lua scripts (service/store/lua/, one file an operation, each opening with its KEYS,
// ARGV and what it returns), and one function per script that makes its whole call.
#pragma once

#include "base/client_info.h"
#include "store/redis_router.h"

#include <map>
#include <string>
#include <vector>

// The files' texts, embedded when the service is built.
namespace redis_lua {
extern const char clock[], mailbox[], claim[], fetch[], deliver[], count_reserve[], count_renew[],
    count_release[], totals_prelude[], totals_open[], totals_renew[], totals_read[], file_lookup[];
} // namespace redis_lua

struct redis_script
{
    std::string text, sha;
};

// One run of a script: its keys, and its arguments from ARGV[2] (ARGV[1] is the clock's shift).
struct script_call
{
    const redis_script &script; // one of the scripts above, which live as long as the process
    std::vector<std::string> keys, argv;
};

// A mailbox's times in ms, as its scripts read them: how long a renewal keeps it, how long after
// one the next is due, how long a lapsed address is kept for its last session.
struct mailbox_times
{
    long long kept, renewal, lapsed_kept;
};

namespace redis_calls {
// back: only the address's last session may open it.
script_call claim(const std::string &address, const mailbox_times &times,
    const std::string &session, const counted_client &client, bool room, bool back);
script_call fetch(
    const std::string &address, const mailbox_times &times, const std::string &session);
// The script that decides on a mail whose entry was pushed just before it (deliver_pushed).
// identity: the message's (stored_mail), or empty. files: token, "{name,type}" and bytes of each
// kept attachment (redis_files.h).
script_call deliver(const std::string &address, long long kept, std::size_t bytes,
    std::size_t max_mails, std::size_t mailbox_bytes, std::size_t store_bytes, long long held,
    const std::string &identity, std::vector<std::string> files);
// A delivery as one transaction: the entry pushed by RPUSH, never handed to Lua, then the script
// above, EVALSHA or, `by_text`, EVAL; EXEC's second item is the script's reply.
std::vector<std::vector<std::string>> deliver_pushed(const std::string &address,
    const std::string &entry, const script_call &decides, long long shift_ms, bool by_text = false);
// Sent on each new connection, so that a delivery's transaction meets NOSCRIPT only after a
// SCRIPT FLUSH: its EVALSHA cannot be retried by text once its RPUSH has run.
std::vector<std::vector<std::string>> scripts_loaded();
script_call file_lookup(const std::string &address, long long kept, const std::string &token);
script_call count_reserve(
    const std::string &counter, const std::string &address, std::size_t limit, long long kept);
script_call count_renew(
    const std::string &counter, const std::string &address, long long till, long long kept);
script_call count_release(const std::string &counter, const std::string &address);
script_call totals_open(const std::string &address, long long till);
script_call totals_renew(const std::string &address, long long till);
// `added`: the bytes this process's mails added to the shard's mailboxes since its last reading.
script_call totals_read(unsigned shard, const std::map<std::string, long long> &added);
} // namespace redis_calls

// EVALSHA, or EVAL when Redis has forgotten the script (a restart); with `replicas`, answered
// once that many replicas have its writes (the router's WAIT).
void run_script(redis_router &router, script_call call, long long shift_ms,
    redis_router::answer done, std::size_t replicas = 0);
