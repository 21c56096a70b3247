// One row per option: its flag, what it takes, one line of help and its default, read from the
// defaults of the structures it sets, so that --help cannot disagree with the code.
#include "options.h"

#include "base/secret_file.h"
#include "net/listener.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace {
// "HOST:PORT" split, with [v6] brackets taken off; throws std::invalid_argument.
void split_host_port(const std::string &text, std::string &host, int &port)
{
    const auto colon = text.rfind(':');
    char *end = nullptr;
    const long number
        = colon == std::string::npos ? -1 : std::strtol(text.c_str() + colon + 1, &end, 10);
    if (colon == 0 || number < 0 || number > 65535 || *end != '\0'
        || end == text.c_str() + colon + 1)
        throw std::invalid_argument("not a HOST:PORT: " + text);
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = static_cast<int>(number);
}

using std::chrono::seconds;

// A positive whole number up to `most`; with `suffixes`, a K, M or G multiplies it by 1024, 1024²,
// 1024³. A value past `most`, with its unit or without, is refused rather than wrapped around.
std::size_t number(const std::string &text, bool suffixes,
    std::size_t most = std::numeric_limits<std::size_t>::max())
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    const bool out_of_range = errno == ERANGE;
    std::size_t unit = 1;
    const std::string units = "KMG";
    if (suffixes && *end && units.find(*end) != std::string::npos && end[1] == '\0')
        unit = std::size_t(1) << (10 * (units.find(*end++) + 1));
    if (end == text.c_str() || *end != '\0' || value == 0
        || !std::isdigit(static_cast<unsigned char>(text[0])))
        throw bad_option("not a positive number: " + text);
    if (out_of_range || value > most / unit)
        throw bad_option("too large: " + text + ", at most " + std::to_string(most));
    return static_cast<std::size_t>(value) * unit;
}

// A count kept in an unsigned int.
unsigned small_number(const std::string &text)
{
    return static_cast<unsigned>(number(text, false, std::numeric_limits<unsigned>::max()));
}

std::string with_suffix(std::size_t bytes)
{
    for (const auto &[shift, suffix] : { std::pair { 30, "G" }, { 20, "M" }, { 10, "K" } })
        if (bytes >= (std::size_t(1) << shift) && bytes % (std::size_t(1) << shift) == 0)
            return std::to_string(bytes >> shift) + suffix;
    return std::to_string(bytes);
}

const std::string limits_section
    = "Limits (sizes in bytes; a K, M or G suffix multiplies by 1024, 1024^2, 1024^3)";
const std::string deadlines = "Deadlines (none is stretched by bytes that trickle in)";

// `field(options)` is the value the row sets; its default is the field of the defaults.
template<typename Field> option_row bytes(std::string flag, std::string help, Field field)
{
    return { std::move(flag), "N", std::move(help),
        [field](companion_options &o, const std::string &v) { field(o) = number(v, true); },
        [field](const companion_options &o) { return with_suffix(field(o)); }, limits_section };
}

template<typename Field>
option_row count(
    std::string flag, std::string help, Field field, std::string section = limits_section)
{
    option_row row = bytes(std::move(flag), std::move(help), field);
    row.section = std::move(section);
    row.set = [field](companion_options &o, const std::string &v) { field(o) = number(v, false); };
    row.shown = [field](const companion_options &o) { return std::to_string(field(o)); };
    return row;
}

// Durations are given in whole seconds, whatever the field keeps them in.
template<typename Field>
option_row duration(std::string flag, std::string help, Field field, std::string section)
{
    return { std::move(flag), "SECONDS", std::move(help),
        [field](companion_options &o, const std::string &v) {
            using kept = std::remove_reference_t<decltype(field(o))>;
            // What the field's ticks can hold, and short enough to be added to a clock's now.
            const auto most = std::min(std::chrono::duration_cast<seconds>(kept::max()).count(),
                std::chrono::duration_cast<seconds>(std::chrono::steady_clock::duration::max())
                        .count()
                    / 2);
            field(o) = std::chrono::duration_cast<kept>(
                seconds(number(v, false, static_cast<std::size_t>(most))));
        },
        [field](const companion_options &o) {
            const auto kept = field(o);
            return std::to_string(std::chrono::duration_cast<seconds>(kept).count());
        },
        std::move(section) };
}

template<typename Field>
option_row text(std::string flag, std::string value, std::string help, Field field,
    std::string fixed_default = {})
{
    return { std::move(flag), std::move(value), std::move(help),
        [field](companion_options &o, const std::string &v) { field(o) = v; },
        [field, fixed_default](const companion_options &o) {
            return fixed_default.empty() ? field(o) : fixed_default;
        } };
}

// Two prefix lengths, V4,V6.
template<typename V4, typename V6>
option_row prefixes(std::string flag, std::string help, V4 v4, V6 v6)
{
    return { std::move(flag), "V4,V6", std::move(help),
        [=](companion_options &o, const std::string &v) {
            const std::size_t comma = v.find(',');
            if (comma == std::string::npos)
                throw bad_option("not two prefix lengths V4,V6: " + v);
            v4(o) = small_number(v.substr(0, comma));
            v6(o) = small_number(v.substr(comma + 1));
            if (v4(o) > 32 || v6(o) > 128)
                throw bad_option("prefix lengths are at most 32 for IPv4, 128 for IPv6: " + v);
        },
        [=](const companion_options &o) {
            return std::to_string(v4(o)) + "," + std::to_string(v6(o));
        } };
}

// HOST:PORT, or off for a side this process does not serve.
template<typename On, typename Host, typename Port>
option_row address(std::string flag, std::string help, On on, Host host, Port port)
{
    return { std::move(flag), "HOST:PORT|off", std::move(help),
        [=](companion_options &o, const std::string &v) {
            on(o) = v != "off";
            if (!on(o))
                return;
            try {
                split_host_port(v, host(o), port(o));
            } catch (const std::invalid_argument &e) {
                throw bad_option(e.what());
            }
        },
        [=](const companion_options &o) {
            return on(o) ? host(o) + ":" + std::to_string(port(o)) : std::string("off");
        } };
}

std::string session_key(const std::string &path)
{
    try {
        std::string key = read_secret(path, "session key", secret_kind::key);
        if (key.size() < 32)
            throw bad_option("the session key file " + path + " holds fewer than 32 bytes");
        return key;
    } catch (const std::runtime_error &e) {
        throw bad_option(e.what());
    }
}

// A field of the options, read from the defaults and set from the argument alike.
#define FIELD(path)                                                                                \
    [](auto &o) -> auto &                                                                          \
    {                                                                                              \
        return o.path;                                                                             \
    }

std::vector<option_row> rows()
{
    return {
        address("--api", "HTTPS API address; [::]:PORT takes IPv4 too", FIELD(api), FIELD(api_host),
            FIELD(api_port)),
        address("--smtp", "SMTP address", FIELD(smtp), FIELD(smtp_host), FIELD(smtp_port)),
        address("--metrics",
            "the operators' address: Prometheus metrics on /metrics, health on /livez and "
            "/readyz; plain HTTP, never a public address",
            FIELD(status), FIELD(status_host), FIELD(status_port)),
        text("--domain", "D", "domain of the addresses", FIELD(domain)),
        text("--cert", "FILE",
            "certificate chain, PEM, for HTTPS and STARTTLS; read again on SIGHUP", FIELD(cert),
            default_cert_file),
        text("--key", "FILE", "the certificate's key, PEM; read again on SIGHUP", FIELD(key),
            default_key_file),
        { "--threads", "N", "event-loop threads",
            [](companion_options &o, const std::string &v) { o.threads = small_number(v); },
            [](const companion_options &) { return std::string("one per core it may run on"); } },
        { "--reuse-port", "",
            "let several processes listen on the same ports (a shared store only)",
            [](companion_options &o, const std::string &) { o.reuse_port = true; }, nullptr },
        text("--own-networks", "CIDR,...",
            "clients exempt from the per-address and per-network limits", FIELD(own_networks)),
        text("--proxy-from", "CIDR,...",
            "TCP proxies whose connections open with a PROXY header (version 1 or 2), whose client "
            "every limit and log line then counts; a connection from one without a header is "
            "closed",
            FIELD(proxy_from), "none"),
        prefixes("--address-prefixes",
            "the per-address limits count a client by its network of these prefix lengths",
            FIELD(address_prefix_v4), FIELD(address_prefix_v6)),
        prefixes("--network-prefixes", "the per-network limits count a client by these networks",
            FIELD(network_prefix_v4), FIELD(network_prefix_v6)),
        duration("--lapse",
            "a mailbox lapses this long after its last fetch (in memory up to a second later, on "
            "Redis up to a quarter)",
            FIELD(limits.lapse), "Options"),
        text("--store", "memory|URL",
            "where mailboxes live: memory, this process's alone, or redis://HOST:PORT[/DB] "
            "(rediss:// for TLS), shared; a Redis Cluster by any of its nodes, or several: "
            "redis://HOST:PORT,HOST:PORT",
            FIELD(store)),
        text("--store-password-file", "FILE",
            "Redis password (AUTH); one trailing newline is dropped", FIELD(store_password_file),
            "none"),
        text("--store-ca", "FILE", "CA certificates, PEM, that rediss:// trusts", FIELD(store_ca),
            "the system's"),
        [] {
            option_row r = count("--store-replicas",
                "Redis replicas that must have a mail or a claimed address before SMTP answers 250 "
                "or the claim is granted; fewer within a second: 451, or the unavailable message",
                FIELD(limits.replicas), "Options");
            // 0, waiting for none, is the default and may be given too.
            r.set = [](companion_options &o, const std::string &v) {
                o.limits.replicas = v == "0" ? 0 : number(v, false);
            };
            return r;
        }(),
        { "--session-key-file", "FILE",
            "32 or more bytes that sign sessions, the same for every process (head -c 32 "
            "/dev/urandom > FILE); a secret file that others may read is refused",
            [](companion_options &o, const std::string &v) { o.session_key = session_key(v); },
            [](const companion_options &) { return std::string("random, this process's alone"); } },
        bytes("--mail-bytes", "largest message taken over SMTP",
            FIELD(smtp_limits.conversation.max_message)),
        count("--recipients", "recipients of one message; past it, 452",
            FIELD(smtp_limits.conversation.max_recipients)),
        count("--refused-recipients",
            "recipients refused in one SMTP session; past it, 421 and closed",
            FIELD(smtp_limits.conversation.max_refused)),
        count("--junk-commands",
            "SMTP commands that move no message on (NOOP, RSET, errors) since the last message; "
            "past it, 421 and closed",
            FIELD(smtp_limits.conversation.max_junk)),
        count("--refusal-log-lines", "refused recipients logged per client address a minute",
            FIELD(smtp_limits.conversation.refusal_log_lines)),
        bytes("--mailbox-bytes", "mail kept per mailbox, the oldest dropped first",
            FIELD(limits.mailbox_bytes)),
        count("--mailbox-mails", "mails kept per mailbox, the oldest dropped first",
            FIELD(limits.max_mails)),
        bytes("--store-bytes", "mail kept in all; past it, SMTP answers 452",
            FIELD(limits.store_bytes)),
        count("--mailboxes", "live mailboxes in all", FIELD(limits.max_mailboxes)),
        count("--session-mailboxes", "live mailboxes one session may hold",
            FIELD(limits.session_mailboxes)),
        count("--address-mailboxes", "live mailboxes claimed from one client address",
            FIELD(limits.address_mailboxes)),
        count("--network-mailboxes", "live mailboxes claimed from one network",
            FIELD(limits.network_mailboxes)),
        duration("--lapsed-kept",
            "a lapsed address is kept this long for the session that last held it",
            FIELD(limits.lapsed_kept), limits_section),
        count("--lapsed-records",
            "lapsed addresses kept in memory, the oldest dropped first (on Redis each record "
            "lapses after --lapsed-kept alone)",
            FIELD(limits.lapsed_records)),
        [] {
            option_row r
                = count("--connections", "HTTPS connections open at once", FIELD(connections));
            r.shown = [](const companion_options &) {
                return std::string("as many as the open-file limit leaves beside SMTP's");
            };
            return r;
        }(),
        count("--address-connections", "HTTPS connections from one client address",
            FIELD(address_connections)),
        count("--network-connections", "HTTPS connections from one network",
            FIELD(network_connections)),
        count("--smtp-sessions", "SMTP sessions open at once, at most half the open-file limit",
            FIELD(smtp_limits.conversations)),
        count("--address-sessions", "SMTP sessions from one client address",
            FIELD(smtp_limits.address_conversations)),
        count("--network-sessions", "SMTP sessions from one network",
            FIELD(smtp_limits.network_conversations)),
        bytes("--receiving-bytes",
            "messages received and not yet stored, all sessions together: being received, "
            "waiting to be read and being read, a whole one counted 4x for its reading; past it, "
            "the message under way is answered 452",
            FIELD(smtp_limits.receiving_bytes)),
        bytes("--reply-bytes", "largest fetch reply", FIELD(reply.reply_bytes)),
        bytes("--replying-bytes",
            "fetch replies and downloads made and not yet sent, all connections together; past "
            "it, a fetch waits 300 ms for room, then is answered that the service is unavailable",
            FIELD(http.replying_bytes)),
        bytes("--address-replying-bytes",
            "of --replying-bytes, what the replies and downloads of one client address, and of one "
            "network, may hold (own networks exempt); past it, a fetch is answered that the "
            "service "
            "is unavailable, a download 503",
            FIELD(http.address_replying_bytes)),
        bytes("--body-bytes", "largest body served of one mail; longer ones are cut",
            FIELD(reply.body_bytes)),
        [] {
            option_row r = bytes("--attachment-bytes",
                "attachment bytes kept of one mail, served by the links in its body while it is "
                "kept and counted with its mailbox's bytes; an attachment past what is left is "
                "named as too large to keep; 0 keeps none",
                FIELD(reading.attachment_bytes));
            r.set = [](companion_options &o, const std::string &v) {
                o.reading.attachment_bytes = v == "0" ? 0 : number(v, true);
            };
            return r;
        }(),
        bytes("--header-bytes", "largest subject, sender or recipient served",
            FIELD(reply.header_bytes)),
        count("--mime-parts", "parts read of one mail; the rest is cut, as a long body is",
            FIELD(reading.mime_parts)),
        count("--header-fields",
            "header fields read of one mail, all its parts' together; the rest are dropped",
            FIELD(reading.header_fields)),
        bytes("--request-head-bytes",
            "an HTTP request's line and fields (at most 32K); past it, 431",
            FIELD(http.head_bytes)),
        bytes(
            "--request-body-bytes", "an HTTP request's body; past it, 413", FIELD(http.body_bytes)),
        [] {
            option_row r = duration("--tls-handshake", "a TLS handshake, HTTPS and STARTTLS",
                FIELD(http.handshake), deadlines);
            const auto set = r.set;
            r.set = [set](companion_options &o, const std::string &v) {
                set(o, v);
                o.smtp_limits.handshake = o.http.handshake;
            };
            return r;
        }(),
        duration("--request-head-time", "an HTTP request head, from its first byte",
            FIELD(http.head), deadlines),
        count("--request-body-rate",
            "bytes a second at least of an HTTP request body, after the head's time",
            FIELD(http.body_rate), deadlines),
        duration("--keep-alive", "a connection waits this long for its next request",
            FIELD(http.keep_alive), deadlines),
        duration("--write-time", "an HTTP reply to be taken by the client", FIELD(http.write),
            deadlines),
        duration("--smtp-command-time", "an SMTP command line, in all", FIELD(smtp_limits.command),
            deadlines),
        duration(
            "--smtp-data-time", "a message, before its rate", FIELD(smtp_limits.data), deadlines),
        count("--smtp-data-rate", "bytes a second at least of a message, beyond the time above",
            FIELD(smtp_limits.data_rate), deadlines),
    };
}
#undef FIELD

// Lines of at most 100 columns: the flag, then its help from column 31 with its default.
std::string row_text(const option_row &row, const companion_options &defaults)
{
    std::string head = "  " + row.flag + (row.value.empty() ? "" : " " + row.value);
    std::string help = row.help + (row.shown ? " (default " + row.shown(defaults) + ")" : "");
    std::string out;
    head.resize(std::max<std::size_t>(head.size() + 1, 31), ' ');
    for (std::string line = head; !help.empty(); line = std::string(31, ' ')) {
        std::size_t room = 100 - std::min<std::size_t>(line.size(), 60);
        std::size_t cut = help.size() <= room ? help.size() : help.rfind(' ', room);
        if (cut == std::string::npos || cut == 0)
            cut = std::min(help.size(), room);
        if (line.size() > 31) { // a long flag: its help starts on the next line
            out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
            continue;
        }
        out += line + help.substr(0, cut) + "\n";
        help.erase(0, help[cut] == ' ' ? cut + 1 : cut);
    }
    return out;
}
} // namespace

const std::vector<option_row> &option_table()
{
    static const std::vector<option_row> table = rows();
    return table;
}

std::string usage()
{
    const companion_options defaults;
    std::string out = "usage: lapsemail-service [options]\n", section;
    for (const option_row &row : option_table()) {
        if (row.section != section)
            out += (section.empty() ? "" : "\n") + (section = row.section) + ":\n";
        out += row_text(row, defaults);
    }
    return out
        + "  --check                      read the settings, their files and the store, then exit\n"
        + "  --version                    the version and the libraries it runs on\n"
        + "  --help                       this text\n";
}

companion_options parse_options(int argc, const char *const *argv, companion_options o)
{
    const auto &table = option_table();
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto row = std::find_if(
            table.begin(), table.end(), [&](const option_row &r) { return r.flag == flag; });
        if (row == table.end())
            throw bad_option("unknown option: " + flag);
        if (row->value.empty()) {
            row->set(o, {});
            continue;
        }
        if (i + 1 >= argc)
            throw bad_option("missing value for " + flag);
        try {
            row->set(o, argv[++i]);
        } catch (const bad_option &e) {
            throw bad_option(flag + ": " + e.what());
        }
    }
    if (!o.api && !o.smtp)
        throw bad_option("--api off and --smtp off leave nothing to serve");
    // A field may be as long as a head: past 32K, the reading buffer of twice that would let a
    // field pass the 64K that the HTTP library keeps one field to.
    if (o.http.head_bytes > (32 << 10))
        throw bad_option("--request-head-bytes is at most 32K");
    if (o.http.replying_bytes < o.reply.reply_bytes)
        throw bad_option("--replying-bytes must hold one reply of --reply-bytes");
    // A share smaller than one download would leave every stranger without downloads.
    if (o.http.address_replying_bytes < o.reading.attachment_bytes)
        throw bad_option("--address-replying-bytes must hold one download of --attachment-bytes");
    // Taken away one term at a time, so that limits near the largest number cannot wrap a sum.
    std::size_t left = o.reply.reply_bytes;
    for (const std::size_t part : { o.reply.body_bytes, o.reply.header_bytes, o.reply.header_bytes,
             o.reply.header_bytes, std::size_t(1024) }) {
        if (part > left)
            throw bad_option(
                "--reply-bytes must hold one mail: --body-bytes, three --header-bytes and 1K");
        left -= part;
    }
    return o;
}
