// Each thread's counters live in a block of its own that outlives the thread, so that nothing
// counted is lost; a scrape adds the blocks up and prometheus-cpp writes the text format.
#include "base/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

namespace metrics {
namespace {
struct family
{
    const char *name, *help;
};
struct label
{
    const char *name, *value;
};
// One counter's series: the counter, its family, and its labels (at most two; unused ones null).
struct series
{
    counter id;
    family of;
    label labels[2];
};

constexpr family smtp_transactions { "lapsemail_smtp_transactions_total",
    "SMTP messages answered, by outcome and reply code" };
constexpr family sessions_closed { "lapsemail_smtp_sessions_closed_total",
    "SMTP sessions closed by the service" };
constexpr family recipients_refused_by_cause { "lapsemail_smtp_recipients_refused_by_cause_total",
    "Recipients not taken, by cause and reply code" };
constexpr family api_requests { "lapsemail_api_requests_total",
    "API requests answered, by request and the class of their answer" };
constexpr family connections_refused { "lapsemail_connections_refused_total",
    "Connections closed at once, by port and the limit that refused them" };
constexpr family tls_handshakes { "lapsemail_tls_handshakes_total",
    "TLS handshakes, by port and outcome" };
constexpr family limit_hits { "lapsemail_limit_hits_total",
    "Requests and mails refused or cut by a limit, by its flag" };
constexpr family redirections { "lapsemail_redis_redirections_total",
    "Calls redirected by a Cluster node" };

// A row a counter, in the enumeration's order: a scrape finds a counter's row by its value.
constexpr series table[] = {
    { smtp_sessions, { "lapsemail_smtp_sessions_total", "SMTP sessions admitted" }, {} },
    { smtp_stored, smtp_transactions, { { "outcome", "stored" }, { "code", "250" } } },
    { smtp_store_unavailable, smtp_transactions,
        { { "outcome", "store_unavailable" }, { "code", "451" } } },
    { smtp_store_full, smtp_transactions, { { "outcome", "store_full" }, { "code", "452" } } },
    { smtp_mailbox_too_small, smtp_transactions,
        { { "outcome", "mailbox_too_small" }, { "code", "552" } } },
    { smtp_lapsed, smtp_transactions, { { "outcome", "lapsed" }, { "code", "554" } } },
    { smtp_receiving_full, smtp_transactions,
        { { "outcome", "receiving_full" }, { "code", "452" } } },
    { smtp_too_large, smtp_transactions, { { "outcome", "too_large" }, { "code", "552" } } },
    { smtp_received_bytes,
        { "lapsemail_smtp_received_bytes_total", "Bytes of messages taken whole" }, {} },
    { smtp_recipients_refused, { "lapsemail_smtp_recipients_refused_total", "Recipients refused" },
        {} },
    { smtp_closed_refused_recipients, sessions_closed, { { "cause", "refused_recipients" } } },
    { smtp_closed_junk_commands, sessions_closed, { { "cause", "junk_commands" } } },
    { api_apply_granted, api_requests, { { "request", "apply" }, { "answer", "granted" } } },
    { api_apply_refused, api_requests, { { "request", "apply" }, { "answer", "refused" } } },
    { api_apply_unavailable, api_requests,
        { { "request", "apply" }, { "answer", "unavailable" } } },
    { api_fetch_mails, api_requests, { { "request", "fetch" }, { "answer", "mails" } } },
    { api_fetch_no_mail, api_requests, { { "request", "fetch" }, { "answer", "no_mail" } } },
    { api_fetch_refused, api_requests, { { "request", "fetch" }, { "answer", "refused" } } },
    { api_fetch_unavailable, api_requests,
        { { "request", "fetch" }, { "answer", "unavailable" } } },
    { api_other_refused, api_requests, { { "request", "other" }, { "answer", "refused" } } },
    { api_reply_bytes, { "lapsemail_api_reply_bytes_total", "Bytes of API reply bodies" }, {} },
    { api_refused_connections, connections_refused,
        { { "port", "api" }, { "limit", "--connections" } } },
    { api_refused_address_connections, connections_refused,
        { { "port", "api" }, { "limit", "--address-connections" } } },
    { api_refused_network_connections, connections_refused,
        { { "port", "api" }, { "limit", "--network-connections" } } },
    { smtp_refused_sessions, connections_refused,
        { { "port", "smtp" }, { "limit", "--smtp-sessions" } } },
    { smtp_refused_address_sessions, connections_refused,
        { { "port", "smtp" }, { "limit", "--address-sessions" } } },
    { smtp_refused_network_sessions, connections_refused,
        { { "port", "smtp" }, { "limit", "--network-sessions" } } },
    { api_tls_ok, tls_handshakes, { { "port", "api" }, { "outcome", "ok" } } },
    { api_tls_failed, tls_handshakes, { { "port", "api" }, { "outcome", "failed" } } },
    { smtp_tls_ok, tls_handshakes, { { "port", "smtp" }, { "outcome", "ok" } } },
    { smtp_tls_failed, tls_handshakes, { { "port", "smtp" }, { "outcome", "failed" } } },
    { limit_mailboxes, limit_hits, { { "flag", "--mailboxes" } } },
    { limit_session_mailboxes, limit_hits, { { "flag", "--session-mailboxes" } } },
    { limit_address_mailboxes, limit_hits, { { "flag", "--address-mailboxes" } } },
    { limit_network_mailboxes, limit_hits, { { "flag", "--network-mailboxes" } } },
    { limit_store_bytes, limit_hits, { { "flag", "--store-bytes" } } },
    { limit_request_body_bytes, limit_hits, { { "flag", "--request-body-bytes" } } },
    { limit_junk_commands, limit_hits, { { "flag", "--junk-commands" } } },
    { smtp_rcpt_no_such_mailbox, recipients_refused_by_cause,
        { { "cause", "no_such_mailbox" }, { "code", "550" } } },
    { smtp_rcpt_not_our_domain, recipients_refused_by_cause,
        { { "cause", "not_our_domain" }, { "code", "550" } } },
    { smtp_rcpt_bad_address, recipients_refused_by_cause,
        { { "cause", "bad_address" }, { "code", "501" } } },
    { smtp_rcpt_lapsed, recipients_refused_by_cause, { { "cause", "lapsed" }, { "code", "450" } } },
    { smtp_rcpt_store_unavailable, recipients_refused_by_cause,
        { { "cause", "store_unavailable" }, { "code", "451" } } },
    { limit_recipients, limit_hits, { { "flag", "--recipients" } } },
    { limit_refused_recipients, limit_hits, { { "flag", "--refused-recipients" } } },
    { limit_mail_bytes, limit_hits, { { "flag", "--mail-bytes" } } },
    { limit_receiving_bytes, limit_hits, { { "flag", "--receiving-bytes" } } },
    { limit_replying_bytes, limit_hits, { { "flag", "--replying-bytes" } } },
    { redis_wait_shortfalls,
        { "lapsemail_redis_wait_shortfalls_total",
            "Writes that fewer replicas than --store-replicas confirmed in time" },
        {} },
    { redis_redirections_moved, redirections, { { "kind", "moved" } } },
    { redis_redirections_ask, redirections, { { "kind", "ask" } } },
};

// Whether each row of `rows` is in the place of the value it is for: a row missing or out of
// order fails the build at the first row out of place.
template<const auto &rows, std::size_t row> constexpr bool in_place()
{
    static_assert(static_cast<std::size_t>(rows[row].id) == row,
        "this row is out of its enumeration's order");
    return true;
}
template<const auto &rows, std::size_t... each>
constexpr bool each_in_place(std::index_sequence<each...>)
{
    return (in_place<rows, each>() && ...);
}
static_assert(std::size(table) == counters, "a row for every counter, and none more");
static_assert(each_in_place<table>(std::make_index_sequence<std::size(table)>()));

constexpr std::size_t calls = static_cast<std::size_t>(store_call::calls);
struct operation
{
    store_call id;
    const char *name; // the label
};
constexpr operation operations[] = { { store_call::claim, "claim" }, { store_call::fetch, "fetch" },
    { store_call::accepts, "accepts" }, { store_call::deliver, "deliver" },
    { store_call::attachment, "attachment" } };
static_assert(std::size(operations) == calls, "a row for every store call, and none more");
static_assert(each_in_place<operations>(std::make_index_sequence<calls>()));
// Seconds: a memory store answers in microseconds, Redis in a fraction of a millisecond, a
// store in trouble at its deadline.
const std::array<double, 10> bounds { 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05,
    0.25, 1.0 };

struct block
{
    std::array<std::atomic<std::uint64_t>, counters> counted {};
    std::array<std::array<std::atomic<std::uint64_t>, 2>, calls> outcomes {}; // answered, not
    std::array<std::array<std::atomic<std::uint64_t>, bounds.size() + 1>, calls> buckets {};
    std::array<std::atomic<std::uint64_t>, calls> nanoseconds {};
};

struct blocks
{
    std::mutex lock;
    std::vector<std::shared_ptr<block>> all;
};

blocks &every_block()
{
    static blocks b;
    return b;
}

block &mine()
{
    thread_local const std::shared_ptr<block> own = [] {
        auto made = std::make_shared<block>();
        blocks &b = every_block();
        const std::lock_guard<std::mutex> hold(b.lock);
        b.all.push_back(made);
        return made;
    }();
    return *own;
}

// Only this thread writes its block: a relaxed load and store need no locked instruction.
void bump(std::atomic<std::uint64_t> &slot, std::uint64_t n)
{
    slot.store(slot.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

prometheus::ClientMetric with_labels(std::initializer_list<label> given)
{
    prometheus::ClientMetric m;
    for (const label &l : given)
        if (l.name)
            m.label.push_back({ l.name, l.value });
    return m;
}

prometheus::MetricFamily &family_of(std::map<std::string, prometheus::MetricFamily> &out,
    const std::string &name, const std::string &help, prometheus::MetricType type)
{
    auto &f = out[name];
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// One slot of every block, added up; `slot` picks it out of a block.
template<typename Slot>
std::uint64_t summed(const std::vector<std::shared_ptr<block>> &all, Slot slot)
{
    std::uint64_t sum = 0;
    for (const auto &b : all)
        sum += slot(*b).load(std::memory_order_relaxed);
    return sum;
}

void add_counters(std::map<std::string, prometheus::MetricFamily> &out,
    const std::vector<std::shared_ptr<block>> &all)
{
    for (std::size_t c = 0; c < counters; ++c) {
        const std::uint64_t sum = summed(
            all, [c](block & b) -> auto & { return b.counted[c]; });
        const series &row = table[c];
        prometheus::ClientMetric m = with_labels({ row.labels[0], row.labels[1] });
        m.counter.value = static_cast<double>(sum);
        family_of(out, row.of.name, row.of.help, prometheus::MetricType::Counter)
            .metric.push_back(m);
    }
}

void add_store_calls(std::map<std::string, prometheus::MetricFamily> &out,
    const std::vector<std::shared_ptr<block>> &all)
{
    for (std::size_t call = 0; call < calls; ++call) {
        for (std::size_t outcome = 0; outcome < 2; ++outcome) {
            const std::uint64_t sum = summed(
                all, [ call, outcome ](block & b) -> auto & { return b.outcomes[call][outcome]; });
            prometheus::ClientMetric m = with_labels({ { "operation", operations[call].name },
                { "outcome", outcome == 0 ? "answered" : "unavailable" } });
            m.counter.value = static_cast<double>(sum);
            family_of(out, "lapsemail_store_calls_total",
                "Calls to the store, by operation and outcome", prometheus::MetricType::Counter)
                .metric.push_back(m);
        }
        prometheus::ClientMetric h = with_labels({ { "operation", operations[call].name } });
        std::uint64_t below = 0;
        for (std::size_t i = 0; i <= bounds.size(); ++i) {
            below += summed(
                all, [ call, i ](block & b) -> auto & { return b.buckets[call][i]; });
            if (i < bounds.size())
                h.histogram.bucket.push_back({ below, bounds[i] });
        }
        const std::uint64_t nanoseconds = summed(
            all, [call](block & b) -> auto & { return b.nanoseconds[call]; });
        h.histogram.bucket.push_back({ below, std::numeric_limits<double>::infinity() });
        h.histogram.sample_count = below;
        h.histogram.sample_sum = static_cast<double>(nanoseconds) / 1e9;
        family_of(out, "lapsemail_store_call_seconds", "Time the store took to answer a call",
            prometheus::MetricType::Histogram)
            .metric.push_back(h);
    }
}

// When the machine booted, in seconds since the epoch: /proc/stat's btime line.
double boot_time()
{
    std::ifstream stat("/proc/stat");
    for (std::string word; stat >> word;)
        if (word == "btime" && stat >> word)
            return std::stod(word);
    return 0;
}

// The process as the kernel sees it, and the version it runs.
std::vector<gauge> process_gauges()
{
    std::vector<gauge> out;
    std::ifstream stat("/proc/self/stat");
    std::string skip;
    unsigned long long user = 0, system = 0, started = 0, pages = 0;
    for (int field = 1; field <= 24 && stat; ++field) {
        if (field == 14)
            stat >> user;
        else if (field == 15)
            stat >> system;
        else if (field == 22)
            stat >> started; // clock ticks after boot
        else if (field == 24)
            stat >> pages;
        else
            stat >> skip;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    static const double boot = boot_time();
    out.push_back({ "lapsemail_build_info", "1, labelled with the version that runs",
        { { "version", LAPSEMAIL_VERSION } }, 1 });
    out.push_back({ "process_start_time_seconds", "Start time of the process since the epoch", {},
        boot + static_cast<double>(started) / ticks });
    out.push_back({ "process_cpu_seconds_total", "CPU time of the process, user and system", {},
        static_cast<double>(user + system) / ticks });
    out.push_back({ "process_resident_memory_bytes", "Resident memory of the process", {},
        static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) });
    // The kernel's count (Linux 6.2 on), not a walk of every descriptor: a scrape costs the same
    // with ten connections open or a hundred thousand. Older kernels say 0; the figure is left out.
    struct stat fds
    {
    };
    if (::stat("/proc/self/fd", &fds) == 0 && fds.st_size > 0)
        out.push_back(
            { "process_open_fds", "Open file descriptors", {}, static_cast<double>(fds.st_size) });
    return out;
}
} // namespace

void add(counter c, std::uint64_t n)
{
    bump(mine().counted[c], n);
}

void observe(store_call call, bool answered, double seconds)
{
    block &b = mine();
    const auto at = static_cast<std::size_t>(call);
    bump(b.outcomes[at][answered ? 0 : 1], 1);
    std::size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket])
        ++bucket;
    bump(b.buckets[at][bucket], 1);
    bump(b.nanoseconds[at], static_cast<std::uint64_t>(seconds * 1e9));
}

std::string scrape(const std::vector<gauge> &gauges)
{
    std::vector<std::shared_ptr<block>> all;
    {
        blocks &b = every_block();
        const std::lock_guard<std::mutex> hold(b.lock);
        all = b.all;
    }
    std::map<std::string, prometheus::MetricFamily> families;
    add_counters(families, all);
    add_store_calls(families, all);
    std::vector<gauge> read = gauges;
    for (gauge &g : process_gauges())
        read.push_back(std::move(g));
    for (const gauge &g : read) {
        prometheus::ClientMetric m;
        for (const auto &[name, value] : g.labels)
            m.label.push_back({ name, value });
        // A reading that only grows (CPU time) is a counter, named so.
        const bool counter
            = g.name.size() > 6 && g.name.compare(g.name.size() - 6, 6, "_total") == 0;
        (counter ? m.counter.value : m.gauge.value) = g.value;
        family_of(families, g.name, g.help,
            counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge)
            .metric.push_back(m);
    }
    std::vector<prometheus::MetricFamily> out;
    for (auto &[name, f] : families)
        out.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(out);
}
} // namespace metrics
