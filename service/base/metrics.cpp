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

namespace metrics {
namespace {
using labels = std::vector<std::pair<const char *, const char *>>;
struct series
{
    const char *family, *help;
    labels label;
};

const char smtp_tx[] = "lapsemail_smtp_transactions_total";
const char smtp_tx_help[] = "SMTP messages answered, by outcome and reply code";
const char api[] = "lapsemail_api_requests_total";
const char api_help[] = "API requests answered, by request and the class of their answer";
const char refused[] = "lapsemail_connections_refused_total";
const char refused_help[] = "Connections closed at once, by port and the limit that refused them";
const char tls[] = "lapsemail_tls_handshakes_total";
const char tls_help[] = "TLS handshakes, by port and outcome";
const char rcpt[] = "lapsemail_smtp_recipients_refused_by_cause_total";
const char rcpt_help[] = "Recipients not taken, by cause and reply code";
const char limits[] = "lapsemail_limit_hits_total";
const char limits_help[] = "Requests and mails refused or cut by a limit, by its flag";

// In the order of the counter enumeration.
const series table[] = {
    { "lapsemail_smtp_sessions_total", "SMTP sessions admitted", {} },
    { smtp_tx, smtp_tx_help, { { "outcome", "stored" }, { "code", "250" } } },
    { smtp_tx, smtp_tx_help, { { "outcome", "store_unavailable" }, { "code", "451" } } },
    { smtp_tx, smtp_tx_help, { { "outcome", "store_full" }, { "code", "452" } } },
    { smtp_tx, smtp_tx_help, { { "outcome", "mailbox_too_small" }, { "code", "552" } } },
    { smtp_tx, smtp_tx_help, { { "outcome", "lapsed" }, { "code", "554" } } },
    { smtp_tx, smtp_tx_help, { { "outcome", "receiving_full" }, { "code", "452" } } },
    { smtp_tx, smtp_tx_help, { { "outcome", "too_large" }, { "code", "552" } } },
    { "lapsemail_smtp_received_bytes_total", "Bytes of messages taken whole", {} },
    { "lapsemail_smtp_recipients_refused_total", "Recipients refused", {} },
    { "lapsemail_smtp_sessions_closed_total", "SMTP sessions closed by the service",
        { { "cause", "refused_recipients" } } },
    { "lapsemail_smtp_sessions_closed_total", "SMTP sessions closed by the service",
        { { "cause", "junk_commands" } } },
    { api, api_help, { { "request", "apply" }, { "answer", "granted" } } },
    { api, api_help, { { "request", "apply" }, { "answer", "refused" } } },
    { api, api_help, { { "request", "apply" }, { "answer", "unavailable" } } },
    { api, api_help, { { "request", "fetch" }, { "answer", "mails" } } },
    { api, api_help, { { "request", "fetch" }, { "answer", "no_mail" } } },
    { api, api_help, { { "request", "fetch" }, { "answer", "refused" } } },
    { api, api_help, { { "request", "fetch" }, { "answer", "unavailable" } } },
    { api, api_help, { { "request", "other" }, { "answer", "refused" } } },
    { "lapsemail_api_reply_bytes_total", "Bytes of API reply bodies", {} },
    { refused, refused_help, { { "port", "api" }, { "limit", "--connections" } } },
    { refused, refused_help, { { "port", "api" }, { "limit", "--address-connections" } } },
    { refused, refused_help, { { "port", "api" }, { "limit", "--network-connections" } } },
    { refused, refused_help, { { "port", "smtp" }, { "limit", "--smtp-sessions" } } },
    { refused, refused_help, { { "port", "smtp" }, { "limit", "--address-sessions" } } },
    { refused, refused_help, { { "port", "smtp" }, { "limit", "--network-sessions" } } },
    { tls, tls_help, { { "port", "api" }, { "outcome", "ok" } } },
    { tls, tls_help, { { "port", "api" }, { "outcome", "failed" } } },
    { tls, tls_help, { { "port", "smtp" }, { "outcome", "ok" } } },
    { tls, tls_help, { { "port", "smtp" }, { "outcome", "failed" } } },
    { limits, limits_help, { { "flag", "--mailboxes" } } },
    { limits, limits_help, { { "flag", "--session-mailboxes" } } },
    { limits, limits_help, { { "flag", "--address-mailboxes" } } },
    { limits, limits_help, { { "flag", "--network-mailboxes" } } },
    { limits, limits_help, { { "flag", "--store-bytes" } } },
    { limits, limits_help, { { "flag", "--request-body-bytes" } } },
    { limits, limits_help, { { "flag", "--junk-commands" } } },
    { rcpt, rcpt_help, { { "cause", "no_such_mailbox" }, { "code", "550" } } },
    { rcpt, rcpt_help, { { "cause", "not_our_domain" }, { "code", "550" } } },
    { rcpt, rcpt_help, { { "cause", "bad_address" }, { "code", "501" } } },
    { rcpt, rcpt_help, { { "cause", "lapsed" }, { "code", "450" } } },
    { rcpt, rcpt_help, { { "cause", "store_unavailable" }, { "code", "451" } } },
    { limits, limits_help, { { "flag", "--recipients" } } },
    { limits, limits_help, { { "flag", "--refused-recipients" } } },
    { limits, limits_help, { { "flag", "--mail-bytes" } } },
    { limits, limits_help, { { "flag", "--receiving-bytes" } } },
    { limits, limits_help, { { "flag", "--replying-bytes" } } },
    { "lapsemail_redis_wait_shortfalls_total",
        "Writes that fewer replicas than --store-replicas confirmed in time", {} },
    { "lapsemail_redis_redirections_total", "Calls redirected by a Cluster node",
        { { "kind", "moved" } } },
    { "lapsemail_redis_redirections_total", "Calls redirected by a Cluster node",
        { { "kind", "ask" } } },
};
static_assert(std::size(table) == counters, "a row for every counter");

constexpr std::size_t calls = static_cast<std::size_t>(store_call::calls);
const char *const call_names[calls] = { "claim", "fetch", "accepts", "deliver", "attachment" };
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

prometheus::ClientMetric with_labels(const labels &given)
{
    prometheus::ClientMetric m;
    for (const auto &[name, value] : given)
        m.label.push_back({ name, value });
    return m;
}

prometheus::MetricFamily &family(std::map<std::string, prometheus::MetricFamily> &out,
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
        prometheus::ClientMetric m = with_labels(table[c].label);
        m.counter.value = static_cast<double>(sum);
        family(out, table[c].family, table[c].help, prometheus::MetricType::Counter)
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
            prometheus::ClientMetric m = with_labels({ { "operation", call_names[call] },
                { "outcome", outcome == 0 ? "answered" : "unavailable" } });
            m.counter.value = static_cast<double>(sum);
            family(out, "lapsemail_store_calls_total",
                "Calls to the store, by operation and outcome", prometheus::MetricType::Counter)
                .metric.push_back(m);
        }
        prometheus::ClientMetric h = with_labels({ { "operation", call_names[call] } });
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
        family(out, "lapsemail_store_call_seconds", "Time the store took to answer a call",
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
        family(families, g.name, g.help,
            counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge)
            .metric.push_back(m);
    }
    std::vector<prometheus::MetricFamily> out;
    for (auto &[name, f] : families)
        out.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(out);
}
} // namespace metrics
