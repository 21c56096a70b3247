// Each script is the clock's prelude, then any prelude its operation shares, then its own file.
#include "store/redis_scripts.h"

#include "base/ascii.h"
#include "store/redis_keys.h"

#include <openssl/sha.h>

using std::to_string;

namespace {
redis_script script(std::initializer_list<const char *> parts)
{
    redis_script s { "#!lua\n", {} };
    for (const char *part : parts)
        s.text += part;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(s.text.data()), s.text.size(), digest);
    s.sha = hex_text(digest, sizeof digest);
    return s;
}

namespace lua = redis_lua;
const redis_script claim_script = script({ lua::clock, lua::mailbox, lua::claim });
const redis_script fetch_script = script({ lua::clock, lua::mailbox, lua::fetch });
const redis_script deliver_script = script({ lua::clock, lua::deliver });
const redis_script reserve_script = script({ lua::clock, lua::count_reserve });
const redis_script renew_script = script({ lua::clock, lua::count_renew });
const redis_script release_script = script({ lua::clock, lua::count_release });
const redis_script opened_script = script({ lua::clock, lua::totals_prelude, lua::totals_open });
const redis_script renewed_script = script({ lua::clock, lua::totals_prelude, lua::totals_renew });
const redis_script read_script = script({ lua::clock, lua::totals_prelude, lua::totals_read });
const redis_script file_lookup_script = script({ lua::clock, lua::file_lookup });

std::vector<std::string> mailbox_keys(const std::string &address)
{
    return { mailbox_key(address, "box"), mailbox_key(address, "mails"),
        mailbox_key(address, "last"), files_key(address) };
}

std::vector<std::string> mailbox_argv(const mailbox_times &t, std::vector<std::string> rest)
{
    rest.insert(
        rest.begin(), { to_string(t.kept), to_string(t.renewal), to_string(t.lapsed_kept) });
    return rest;
}
} // namespace

namespace redis_calls {
script_call claim(const std::string &address, const mailbox_times &times,
    const std::string &session, const counted_client &client, bool room, bool back)
{
    return { claim_script, mailbox_keys(address),
        mailbox_argv(
            times, { session, client_field(client), room ? "1" : "0", back ? "back" : "claim" }) };
}

script_call fetch(
    const std::string &address, const mailbox_times &times, const std::string &session)
{
    return { fetch_script, mailbox_keys(address), mailbox_argv(times, { session }) };
}

script_call deliver(const std::string &address, long long kept, std::size_t bytes,
    std::size_t max_mails, std::size_t mailbox_bytes, std::size_t store_bytes, long long held,
    const std::string &identity, std::vector<std::string> files)
{
    script_call call { deliver_script,
        { mailbox_key(address, "box"), mailbox_key(address, "mails"), files_key(address) },
        { to_string(kept), to_string(bytes), to_string(max_mails), to_string(mailbox_bytes),
            to_string(store_bytes), to_string(held), identity } };
    call.argv.insert(call.argv.end(), std::make_move_iterator(files.begin()),
        std::make_move_iterator(files.end()));
    return call;
}

script_call file_lookup(const std::string &address, long long kept, const std::string &token)
{
    return { file_lookup_script,
        { mailbox_key(address, "box"), mailbox_key(address, "mails"), files_key(address) },
        { to_string(kept), token } };
}

script_call count_reserve(
    const std::string &counter, const std::string &address, std::size_t limit, long long kept)
{
    return { reserve_script, { counter }, { address, to_string(limit), to_string(kept) } };
}

script_call count_renew(
    const std::string &counter, const std::string &address, long long till, long long kept)
{
    return { renew_script, { counter }, { address, to_string(till), to_string(kept) } };
}

script_call count_release(const std::string &counter, const std::string &address)
{
    return { release_script, { counter }, { address } };
}

script_call totals_open(const std::string &address, long long till)
{
    return { opened_script, total_keys(shard_of(address)), { address, to_string(till) } };
}

script_call totals_renew(const std::string &address, long long till)
{
    return { renewed_script, total_keys(shard_of(address)), { address, to_string(till) } };
}

script_call totals_read(unsigned shard, const std::map<std::string, long long> &added)
{
    script_call call { read_script, total_keys(shard), {} };
    for (const auto &[address, bytes] : added) {
        call.argv.push_back(address);
        call.argv.push_back(to_string(bytes));
    }
    return call;
}
} // namespace redis_calls

namespace {
std::vector<std::string> script_command(const script_call &c, long long shift, bool by_sha)
{
    std::vector<std::string> out { by_sha ? "EVALSHA" : "EVAL",
        by_sha ? c.script.sha : c.script.text, to_string(c.keys.size()) };
    out.insert(out.end(), c.keys.begin(), c.keys.end());
    out.push_back(to_string(shift));
    out.insert(out.end(), c.argv.begin(), c.argv.end());
    return out;
}
} // namespace

std::vector<std::vector<std::string>> redis_calls::deliver_pushed(const std::string &address,
    const std::string &entry, const script_call &decides, long long shift_ms, bool by_text)
{
    return { { "RPUSH", mailbox_key(address, "mails"), entry },
        script_command(decides, shift_ms, !by_text) };
}

std::vector<std::vector<std::string>> redis_calls::scripts_loaded()
{
    return { { "SCRIPT", "LOAD", deliver_script.text } };
}

void run_script(redis_router &router, script_call call, long long shift_ms,
    redis_router::answer done, std::size_t replicas)
{
    std::vector<std::string> first = script_command(call, shift_ms, true);
    // The call is kept for a retry by text, which a restarted Redis needs once per script.
    router.call(
        std::move(first),
        [router = router.shared_from_this(), call = std::move(call), shift_ms, replicas,
            done = std::move(done)](std::optional<redis_reply> reply) mutable {
            if (!reply || reply->fault != redis_fault::no_script)
                return done(std::move(reply));
            router->call(script_command(call, shift_ms, false), std::move(done), replicas);
        },
        replicas);
}
