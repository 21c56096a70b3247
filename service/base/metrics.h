// What the service counts for its operators: counters each thread adds to on its own, without a
// lock or a shared cache line, summed only when a scrape reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace metrics {
// Every counter of the service; each is one series, declared by its row in metrics.cpp, whose
// place the build checks.
enum counter : std::size_t {
    smtp_sessions,
    smtp_stored,
    smtp_store_unavailable, // 451: the store could not be asked
    smtp_store_full, // 452
    smtp_mailbox_too_small, // 552: larger than its mailboxes may hold
    smtp_lapsed, // 554
    smtp_receiving_full, // 452: messages under way at their budget
    smtp_too_large, // 552: past --mail-bytes
    smtp_received_bytes,
    smtp_recipients_refused,
    smtp_closed_refused_recipients,
    smtp_closed_junk_commands,
    api_apply_granted,
    api_apply_refused,
    api_apply_unavailable,
    api_fetch_mails,
    api_fetch_no_mail,
    api_fetch_refused,
    api_fetch_unavailable,
    api_other_refused,
    api_reply_bytes,
    api_refused_connections,
    api_refused_address_connections,
    api_refused_network_connections,
    smtp_refused_sessions,
    smtp_refused_address_sessions,
    smtp_refused_network_sessions,
    api_tls_ok,
    api_tls_failed,
    smtp_tls_ok,
    smtp_tls_failed,
    limit_mailboxes,
    limit_session_mailboxes,
    limit_address_mailboxes,
    limit_network_mailboxes,
    limit_store_bytes,
    limit_request_body_bytes,
    limit_junk_commands,
    smtp_rcpt_no_such_mailbox, // 550
    smtp_rcpt_not_our_domain, // 550
    smtp_rcpt_bad_address, // 501
    smtp_rcpt_lapsed, // 450
    smtp_rcpt_store_unavailable, // 451
    limit_recipients,
    limit_refused_recipients,
    limit_mail_bytes,
    limit_receiving_bytes,
    limit_replying_bytes,
    redis_wait_shortfalls,
    redis_redirections_moved,
    redis_redirections_ask,
    counters // how many
};

// Adds to this thread's share of the counter.
void add(counter c, std::uint64_t n = 1);

// The store's calls by operation, for their outcomes and a latency histogram.
enum class store_call : std::size_t { claim, fetch, accepts, deliver, attachment, calls };
void observe(store_call call, bool answered, double seconds);

// A value read at scrape time: a gauge family with one series of these labels.
struct gauge
{
    std::string name, help;
    std::vector<std::pair<std::string, std::string>> labels;
    double value;
};

// Every counter summed, the gauges given, and the process's own (memory, CPU, open files), in
// Prometheus's text format.
std::string scrape(const std::vector<gauge> &gauges);
} // namespace metrics
