// The Redis store against a real redis-server: the store's behaviour shared with the memory store,
// several service processes on one Redis, and Redis going away and coming back.
#include "base/log.h"
#include "http/fetch_reply.h"
#include "mail_intake.h"
#include "smtp/smtp_replies.h"
#include "store/memory_store.h"
#include "store/redis_keys.h"
#include "store/redis_router.h"
#include "store/redis_store.h"
#include "store/stand_in_counts.h"
#include "support/https_peer.h"
#include "support/loopback.h"
#include "support/redis_servers.h"
#include "support/running_service.h"
#include "support/service_calls.h"

#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>

#include <future>

using nlohmann::json;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::vector<std::chrono::milliseconds>)
Q_DECLARE_METATYPE(std::vector<std::vector<std::string>>)
Q_DECLARE_METATYPE(redis_fault)

namespace {
// One store of either kind, with a clock the test moves on.
struct store_under_test
{
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work
        = boost::asio::make_work_guard(context);
    std::thread loop { [this] { context.run(); } };
    std::chrono::seconds later { 0 };
    std::unique_ptr<mail_store> store;

    // A Redis store empties its Redis first, unless it joins the stores already on it.
    store_under_test(
        const QString &kind, redis_server *redis, store_limits limits, bool joins = false)
    {
        if (kind == "memory") {
            const auto start = std::chrono::steady_clock::now();
            store = std::make_unique<memory_store>(
                "lapse.test", limits, [this, start] { return start + later; });
            return;
        }
        if (!joins)
            redis->cli({ "FLUSHALL" });
        store = std::make_unique<redis_store>(std::vector<boost::asio::io_context *> { &context },
            "lapse.test", limits, parse_redis_url(redis->url()), [this] { return later; });
    }
    ~store_under_test()
    {
        store.reset();
        work.reset();
        loop.join();
    }

    mail_store::claim_result claim(const std::string &session, const std::string &name,
        const client_info &client = { "192.0.2.1", false })
    {
        std::promise<mail_store::claim_result> got;
        store->claim(session, name, client,
            [&](mail_store::claim_result c, const std::string &) { got.set_value(c); });
        return got.get_future().get();
    }
    // The mails read back from the objects a fetch serves.
    std::pair<mail_store::read, std::vector<std::shared_ptr<parsed_mail>>> fetch(
        const std::string &session, const std::string &address)
    {
        std::promise<std::pair<mail_store::read, std::vector<std::shared_ptr<parsed_mail>>>> got;
        store->fetch(session, address, [&](mail_store::read r, std::vector<mail_ptr> m) {
            std::vector<std::shared_ptr<parsed_mail>> read;
            for (const mail_ptr &served : m)
                read.push_back(std::make_shared<parsed_mail>(parsed_form(served->json).value()));
            got.set_value({ r, std::move(read) });
        });
        return got.get_future().get();
    }
    mail_store::delivery deliver(const std::vector<std::string> &to, const parsed_mail &mail)
    {
        std::promise<mail_store::delivery> got;
        store->deliver(to, std::make_shared<stored_mail>(stored_form(mail)),
            [&](mail_store::delivery d) { got.set_value(d); });
        return got.get_future().get();
    }
    // A message as SMTP hands it over: read, and with the identity of its bytes.
    mail_store::delivery deliver_message(
        const std::vector<std::string> &to, const std::string &message)
    {
        std::promise<mail_store::delivery> got;
        store->deliver(to, mail_intake::served_mail_of(message, {}, {}, 1),
            [&](mail_store::delivery d) { got.set_value(d); });
        return got.get_future().get();
    }
    // The subjects of a mailbox's mails, oldest first.
    std::vector<std::string> subjects(const std::string &session, const std::string &address)
    {
        std::vector<std::string> found;
        for (const auto &mail : fetch(session, address).second)
            found.push_back(mail->subject.value_or(""));
        return found;
    }
    mail_store::recipient accepts(const std::string &address)
    {
        std::promise<mail_store::recipient> got;
        store->accepts(address, [&](mail_store::recipient r) { got.set_value(r); });
        return got.get_future().get();
    }
};
const std::string apply_alice = "email_name=alice&site=%40lapse.test";
const std::string get_alice = "email=alice%40lapse.test";

struct attached
{
    std::string name, type, bytes;
};

// A mail of a line of text and these attachments, base64 in lines of 76, each named by RFC 2231
// in UTF-8 so that any byte of a name comes through.
std::string mail_with(const std::vector<attached> &files, const std::string &subject = "files")
{
    std::string mail = "From: a@example.com\r\nTo: alice@lapse.test\r\nSubject: " + subject
        + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
          "--b\r\nContent-Type: text/plain\r\n\r\nsee the files\r\n";
    for (const attached &f : files) {
        const QByteArray base64 = QByteArray::fromStdString(f.bytes).toBase64();
        mail += "--b\r\nContent-Type: " + f.type
            + "\r\nContent-Disposition: attachment; filename*=UTF-8''"
            + QByteArray::fromStdString(f.name).toPercentEncoding().toStdString()
            + "\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        for (int at = 0; at < base64.size(); at += 76)
            mail += base64.mid(at, 76).toStdString() + "\r\n";
    }
    return mail + "--b--\r\n";
}

// Bytes of every value, in an order that repeats only after the whole run.
std::string binary(std::size_t size, const std::string &start = "%PDF-1.4\n")
{
    std::string bytes = start;
    for (std::size_t i = 0; bytes.size() < size; ++i)
        bytes += static_cast<char>((i * 7919 + i / 256) & 0xFF);
    return bytes;
}

// The links of a served body, in order.
std::vector<std::string> links_in(const std::string &body)
{
    std::vector<std::string> links;
    const QRegularExpression link("<a href=\"(/attachment/[^\"]*)\">");
    for (auto found = link.globalMatch(QString::fromStdString(body)); found.hasNext();)
        links.push_back(found.next().captured(1).toStdString());
    return links;
}

// A reply as it came, its head fields unparsed but for the split at each line's colon.
struct download
{
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string &name) const
    {
        for (const auto &[field, value] : headers)
            if (QString::fromStdString(field).compare(
                    QString::fromStdString(name), Qt::CaseInsensitive)
                == 0)
                return value;
        return {};
    }
};

// A GET (or HEAD) by curl with no cookie: the link alone is the capability.
download get(running_service &s, const std::string &path, bool head = false)
{
    QProcess curl;
    QStringList args { "-sS", "--cacert", QString::fromStdString(cert_path("ca.pem")) };
    args << (head ? QStringList { "-I" } : QStringList { "-D", "-" }) // the head once, as it came
         << QString::fromStdString(
                "https://127.0.0.1:" + std::to_string(s.service.api_port()) + path);
    curl.start("curl", args);
    if (!curl.waitForFinished(10000) || curl.exitCode() != 0)
        return {};
    const std::string out = curl.readAllStandardOutput().toStdString();
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos)
        return {};
    download got;
    got.body = out.substr(end + 4);
    std::size_t at = out.find("\r\n");
    got.status = std::atoi(out.substr(out.find(' ') + 1, 3).c_str());
    while (at < end) {
        const std::size_t next = out.find("\r\n", at + 2);
        const std::string line = out.substr(at + 2, next - at - 2);
        const std::size_t colon = line.find(':');
        got.headers.emplace_back(line.substr(0, colon),
            colon == std::string::npos ? std::string()
                                       : line.substr(line.find_first_not_of(' ', colon + 1)));
        at = next;
    }
    return got;
}

// A service whose store is of this kind, its clock moved on by `later`.
std::unique_ptr<running_service> service_on(redis_server *redis, std::atomic<long long> &later,
    const std::function<void(companion_options &)> &adjust = {})
{
    if (redis)
        redis->cli({ "FLUSHALL" });
    return std::make_unique<running_service>([&](companion_options &o) {
        o.store = redis ? redis->url() : "memory";
        o.later = [&later] { return std::chrono::seconds(later.load()); };
        if (adjust)
            adjust(o);
    });
}

// The body of each mail a fetch serves alice.
std::vector<std::string> bodies(running_service &s, std::string &cookie)
{
    std::vector<std::string> out;
    const json got = api(s, "/api/email_get", get_alice, cookie);
    if (got.contains("data"))
        for (const json &mail : got["data"])
            out.push_back(mail.value("body", ""));
    return out;
}

// A mail of `count` attachments of `size` bytes, tokens of its own from `first` on.
parsed_mail with_files(std::size_t count, std::size_t size, std::size_t first = 0)
{
    parsed_mail mail { std::string("files"), std::string("see them"), {}, {}, 1 };
    for (std::size_t i = first; i < first + count; ++i) {
        char token[65];
        std::snprintf(token, sizeof token, "%064zx", i + 1);
        mail.attachments.push_back({ token, "f" + std::to_string(i) + ".pdf", "application/pdf",
            std::make_shared<const std::string>(size, 'x') });
    }
    return mail;
}

// Every key of a Redis (a Cluster node: those of its slots).
QStringList all_keys(redis_server &redis)
{
    return redis.cli({ "--scan" }).split('\n', Qt::SkipEmptyParts);
}

// Keys the schema keeps past their mailbox: the last holder's record, the totals.
bool outlives_its_mailbox(const QString &key)
{
    return key.endsWith("}:last") || key.startsWith("lapse:{total:");
}

// The commands Redis runs for `call`, from MONITOR, but for the totals' (which a timer reads
// whenever it will) and the clock every script reads first.
QStringList commands_for(redis_server &redis, const std::function<void()> &call)
{
    QTemporaryFile file; // a pipe would hold back a long stream
    if (!file.open())
        return { "no file for the commands" };
    QProcess monitor;
    monitor.setStandardOutputFile(file.fileName());
    monitor.start("redis-cli", QStringList { "-p", QString::number(redis.port), "MONITOR" });
    for (int i = 0; i < 100 && file.size() == 0; ++i) // its OK
        QThread::msleep(10);
    call();
    QThread::msleep(500); // what the call set off without waiting
    monitor.kill();
    monitor.waitForFinished();
    QStringList out;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n'))
        if (line.contains("] \"") && !line.contains("{total:") && !line.endsWith("\"TIME\""))
            out << line;
    return out;
}
} // namespace

class test_stores : public QObject
{
    Q_OBJECT
    std::unique_ptr<redis_server> redis, cluster_node;
    // The server a row of store_kinds runs on: none for memory.
    redis_server *server(const QString &kind)
    {
        return kind == "memory" ? nullptr : kind == "redis" ? redis.get() : cluster_node.get();
    }

private slots:
    void initTestCase()
    {
        redis = std::make_unique<redis_server>();
        cluster_node = std::make_unique<redis_server>(redis_server::alone);
    }
    void cleanupTestCase()
    {
        redis.reset();
        cluster_node.reset();
    }
    void store_kinds_data();
    void store_lapses_and_bounds_data() { store_kinds_data(); }
    void store_lapses_and_bounds();
    void memory_renewal_kept_for_every_fetch_data();
    void memory_renewal_kept_for_every_fetch();
    void store_limits_per_claimer_data() { store_kinds_data(); }
    void store_limits_per_claimer();
    void store_limits_per_network_data() { store_kinds_data(); }
    void store_limits_per_network();
    void box_client_fields_data();
    void box_client_fields();
    void store_byte_limits_data() { store_kinds_data(); }
    void store_byte_limits();
    void fetch_reply_cut_at_every_budget_data() { store_kinds_data(); }
    void fetch_reply_cut_at_every_budget();
    void store_skips_values_that_do_not_parse();
    void records_shared_with_the_earlier_release();
    void totals_shared_by_processes();
    void unchanged_fetch_writes_and_reads_nothing();
    void two_processes_share_one_redis();
    void simultaneous_claims_granted_once();
    void redis_gone_is_told_and_served_again();
    void redis_links_send_without_delay();
    void stopped_with_calls_under_way_closes_links();
    void unreachable_redis_holds_calls_briefly();
    void stand_in_counts_hold_their_limit_until_the_lapse();
    void redis_error_logged_once();
    void redis_holds_no_more_mail_than_store_bytes();
    void writes_wait_for_replicas_data();
    void writes_wait_for_replicas();
    void attachment_downloaded_while_kept_data() { store_kinds_data(); }
    void attachment_downloaded_while_kept();
    void attachments_served_as_downloads_data();
    void attachments_served_as_downloads();
    void attachment_bytes_within_the_limits_data() { store_kinds_data(); }
    void attachment_bytes_within_the_limits();
    void attachment_keys_lapse_with_their_mailbox();
    void attachment_of_a_mail_to_two_mailboxes_data() { store_kinds_data(); }
    void attachment_of_a_mail_to_two_mailboxes();
    void nothing_of_a_mailbox_outlives_it_data() { store_kinds_data(); }
    void nothing_of_a_mailbox_outlives_it();
    void small_files_counted_as_redis_holds_them_data();
    void small_files_counted_as_redis_holds_them();
    void renewal_costs_the_same_for_any_number_of_files();
    void retried_mail_kept_once_data() { store_kinds_data(); }
    void retried_mail_kept_once();
    void mail_answered_unavailable_yet_written_kept_once();
    void master_without_replica_in_sync_refused_at_once();
    void link_lost_under_calls_fails_the_nodes_other_links();
    void links_to_a_node_bounded_whatever_the_loops_data();
    void links_to_a_node_bounded_whatever_the_loops();
    void delivery_leaves_the_list_exact_data();
    void delivery_leaves_the_list_exact();
    void delivery_entry_never_handed_to_lua();
    void redis_errors_told_by_kind_data();
    void redis_errors_told_by_kind();

private:
    // A service on this test's Redis, with the session key every process shares.
    std::unique_ptr<running_service> service(std::chrono::seconds lapse = 120s)
    {
        return std::make_unique<running_service>([&](companion_options &o) {
            o.store = redis->url();
            o.session_key = std::string(32, 'k');
            o.limits.lapse = lapse;
        });
    }
};

void test_stores::store_kinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory") << "memory";
    QTest::newRow("redis") << "redis";
    // A Cluster node refuses a script that touches keys of another slot than its first key's.
    QTest::newRow("redis, a Cluster of one node") << "cluster";
}

void test_stores::store_lapses_and_bounds()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.lapse = 120s;
    limits.max_mailboxes = 3;
    limits.max_mails = 3;
    store_under_test s(kind, server(kind), limits);
    QCOMPARE(s.claim("s1", "Alice"), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s2", "alice"), mail_store::claim_result::taken);
    QCOMPARE(s.claim("s2", "bob"), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s3", "carol"), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s4", "dave"), mail_store::claim_result::full);

    for (int i = 0; i < 5; ++i)
        QCOMPARE(s.deliver({ "ALICE@lapse.test" }, { std::to_string(i), {}, {}, {}, i }).stored,
            size_t(1));
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted); // keeps its mails
    auto [read, mails] = s.fetch("s1", "alice@lapse.test");
    QCOMPARE(read, mail_store::read::mails);
    QCOMPARE(mails.size(), size_t(3));
    QCOMPARE(*mails.front()->subject, std::string("2")); // the oldest went first
    QCOMPARE(mails.front()->time, std::int64_t(2));
    QVERIFY(!mails.front()->body);
    QCOMPARE(s.fetch("s2", "alice@lapse.test").first, mail_store::read::not_yours);

    s.later += 100s;
    QCOMPARE(s.fetch("s1", "alice@lapse.test").first, mail_store::read::mails); // renewed
    // Lapsed means past the lapse on either store, and past the lapse and a quarter that Redis may
    // keep a mailbox after its last fetch: bob and carol, 155 s without a fetch; alice, 55 s.
    s.later += 55s;
    QCOMPARE(s.accepts("alice@lapse.test"), mail_store::recipient::live);
    // Lapsed, but its holder may come back: a sender is asked to try again later.
    QCOMPARE(s.accepts("bob@lapse.test"), mail_store::recipient::resting);
    QCOMPARE(s.accepts("nobody@lapse.test"), mail_store::recipient::unknown);
    QCOMPARE(s.claim("s3", "bob"), mail_store::claim_result::granted); // free again
    QCOMPARE(s.accepts("bob@lapse.test"), mail_store::recipient::live);

    // A session whose address lapsed gets it back, empty, on its next fetch; bob's was claimed
    // by another session meanwhile and stays theirs.
    s.later += 151s;
    std::tie(read, mails) = s.fetch("s1", "alice@lapse.test"); // the first call to see the lapse
    QCOMPARE(read, mail_store::read::mails);
    QVERIFY(mails.empty());
    QCOMPARE(s.deliver({ "bob@lapse.test" }, {}).lapsed, size_t(1));
    QCOMPARE(s.claim("s9", "alice"), mail_store::claim_result::taken);
    QCOMPARE(s.fetch("s2", "bob@lapse.test").first, mail_store::read::unknown); // lapsed too
    QCOMPARE(s.claim("s4", "bob"), mail_store::claim_result::granted);
    QCOMPARE(s.fetch("s2", "bob@lapse.test").first, mail_store::read::not_yours);
    s.later += 25h; // a lapsed address's last holder is kept a day
    QCOMPARE(s.accepts("alice@lapse.test"), mail_store::recipient::unknown);
    QCOMPARE(s.fetch("s1", "alice@lapse.test").first, mail_store::read::unknown);
}

void test_stores::memory_renewal_kept_for_every_fetch_data()
{
    QTest::addColumn<std::vector<std::chrono::milliseconds>>("gaps"); // between fetches, repeated
    QTest::newRow("just under the lapse") << std::vector { 119999ms };
    QTest::newRow("quickly, then just under the lapse") << std::vector { 500ms, 119999ms };
    QTest::newRow("several within a second") << std::vector { 250ms, 1ms, 998ms, 119000ms };
    QTest::newRow("a second apart") << std::vector { 1000ms };
}

// Fetches within a second of a renewal write nothing, yet no mailbox lapses sooner than its lapse
// after its last fetch, whatever the fetches before; and it lapses within a second after that.
void test_stores::memory_renewal_kept_for_every_fetch()
{
    QFETCH(std::vector<std::chrono::milliseconds>, gaps);
    store_limits limits;
    limits.lapse = 120s;
    std::chrono::steady_clock::time_point t;
    memory_store store("lapse.test", limits, [&t] { return t; });
    const auto fetched = [&] {
        std::size_t mails = 0;
        store.fetch("s1", "a@lapse.test",
            [&](mail_store::read, std::vector<mail_ptr> m) { mails = m.size(); });
        return mails;
    };
    const auto accepted = [&] {
        mail_store::recipient found {};
        store.accepts("a@lapse.test", [&](mail_store::recipient r) { found = r; });
        return found;
    };
    store.claim(
        "s1", "a", { "192.0.2.1", false }, [](mail_store::claim_result, const std::string &) {});
    store.deliver({ "a@lapse.test" },
        std::make_shared<stored_mail>(stored_form({ std::string("kept"), {}, {}, {}, 0 })),
        [](mail_store::delivery) {});
    const auto until = t + 3 * limits.lapse;
    for (std::size_t i = 0; t < until; ++i) {
        t += gaps[i % gaps.size()];
        QCOMPARE(fetched(), std::size_t(1)); // still the mailbox that holds the mail
    }
    t += limits.lapse;
    QCOMPARE(accepted(), mail_store::recipient::live);
    t += 1001ms;
    QCOMPARE(accepted(), mail_store::recipient::resting);
}

void test_stores::store_limits_per_claimer()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.session_mailboxes = 2;
    limits.address_mailboxes = 3;
    store_under_test s(kind, server(kind), limits);
    const client_info far { "192.0.2.7", false }, near { "127.0.0.1", true };
    QCOMPARE(s.claim("s1", "a", far), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s1", "b", far), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s1", "a", far), mail_store::claim_result::granted); // already its own
    QCOMPARE(s.claim("s1", "c", far), mail_store::claim_result::session_full);
    QCOMPARE(s.claim("s2", "c", far), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s2", "c", far), mail_store::claim_result::granted); // its own, at the limit
    QCOMPARE(s.claim("s2", "d", far), mail_store::claim_result::address_full);
    QCOMPARE(s.claim("s3", "d", { "192.0.2.8", false }), mail_store::claim_result::granted);
    for (const char *name : { "e", "f", "g", "h" }) // our own networks: not counted per address
        QCOMPARE(
            s.claim(std::string("own-") + name, name, near), mail_store::claim_result::granted);
    // A refused claim gives back what it counted: s4 may still hold two, 192.0.2.9 three.
    const client_info third { "192.0.2.9", false };
    QCOMPARE(s.claim("s4", "a", third), mail_store::claim_result::taken);
    for (const auto &[session, name] : { std::pair { "s4", "x" }, { "s4", "y" }, { "s5", "z" } })
        QCOMPARE(s.claim(session, name, third), mail_store::claim_result::granted);
}

// The counts a process keeps while a count's master is away: each counter within its limit, and
// a place given back or lapsed making room, no sooner than its lapse.
void test_stores::stand_in_counts_hold_their_limit_until_the_lapse()
{
    stand_in_counts counts;
    struct step
    {
        const char *counter, *address;
        long long now;
        const char *said; // nullptr: released instead
    };
    const step steps[] = {
        { "c1", "a", 0, "added" },
        { "c1", "b", 10, "added" }, // lapses at 110
        { "c1", "a", 20, "held" },
        { "c1", "c", 30, "full" },
        { "c2", "c", 30, "added" }, // another counter, its own limit
        { "c1", "a", 40, nullptr },
        { "c1", "c", 50, "added" },
        { "c1", "d", 110, "full" }, // b is kept until 110, as Redis keeps it
        { "c1", "d", 111, "added" },
    };
    for (const step &s : steps) {
        const std::string what
            = std::string(s.counter) + " " + s.address + " at " + std::to_string(s.now);
        if (!s.said) {
            counts.release(s.counter, s.address);
            continue;
        }
        QVERIFY2(
            counts.reserve(s.counter, s.address, 2, s.now, s.now + 100) == s.said, what.c_str());
    }
}

// One network's hosts together take no more than their network's share; each host its own.
void test_stores::store_limits_per_network()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.lapse = 120s;
    limits.address_mailboxes = 2;
    limits.network_mailboxes = 3;
    store_under_test s(kind, server(kind), limits);
    const client_info one { "198.51.100.1", false, "198.51.100.0/24" };
    const client_info two { "198.51.100.2", false, "198.51.100.0/24" };
    const client_info elsewhere { "203.0.113.5", false, "203.0.113.0/24" };
    const client_info own { "127.0.0.1", true, "127.0.0.0/24" };
    QCOMPARE(s.claim("s1", "a", one), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s1", "b", one), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s1", "c", one), mail_store::claim_result::address_full);
    QCOMPARE(s.claim("s2", "c", two), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s2", "d", two), mail_store::claim_result::network_full);
    QCOMPARE(
        s.claim("s2", "d", two), mail_store::claim_result::network_full); // gave its places back
    QCOMPARE(s.claim("s3", "d", elsewhere), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s4", "e", own), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s2", "a", two), mail_store::claim_result::taken);
    // A fetch renews the network's place with its mailbox; the others lapse and make room.
    s.later += 100s;
    QCOMPARE(s.fetch("s2", "c@lapse.test").first, mail_store::read::mails);
    s.later += 100s;
    QCOMPARE(s.claim("s5", "f", two), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s5", "g", two), mail_store::claim_result::address_full); // c and f
    QCOMPARE(s.claim("s6", "g", one), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s6", "h", one), mail_store::claim_result::network_full); // c, f and g
}

// The box keeps its client as one field, which processes of the release before read too.
void test_stores::box_client_fields_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("network");
    QTest::addColumn<QString>("field");
    QTest::newRow("address and network") << "198.51.100.1"
                                         << "198.51.100.0/24"
                                         << "198.51.100.1 198.51.100.0/24";
    QTest::newRow("IPv6") << "2001:db8::/64"
                          << "2001:db8::/48"
                          << "2001:db8::/64 2001:db8::/48";
    QTest::newRow("no network, as an earlier release kept every box") << "192.0.2.7"
                                                                      << ""
                                                                      << "192.0.2.7";
    QTest::newRow("our own networks: not counted") << ""
                                                   << ""
                                                   << "";
}

void test_stores::box_client_fields()
{
    QFETCH(QString, address);
    QFETCH(QString, network);
    QFETCH(QString, field);
    const counted_client client { address.toStdString(), network.toStdString() };
    QCOMPARE(QString::fromStdString(client_field(client)), field);
    QVERIFY(client_of_field(field.toStdString()) == client);
}

// The mails as a store hands them back, in a reply cut by its budget at every size: JSON of the
// one form the program reads, within the budget, the newest mails whole, oldest first.
void test_stores::fetch_reply_cut_at_every_budget()
{
    QFETCH(QString, kind);
    store_under_test s(kind, server(kind), {});
    s.claim("s1", "a");
    std::vector<parsed_mail> sent;
    for (int i = 0; i < 5; ++i) // texts to escape, an absent sender, a long body
        sent.push_back(
            { "mail " + std::to_string(i) + " \"<&>\"", std::string(150 + 120 * i, "x<\"\n\x01"[i]),
                i == 2 ? std::nullopt : std::optional<std::string>("f@x"), "a@lapse.test", i });
    for (const parsed_mail &mail : sent)
        QCOMPARE(s.deliver({ "a@lapse.test" }, mail).stored, std::size_t(1));
    std::promise<std::vector<mail_ptr>> got;
    s.store->fetch("s1", "a@lapse.test",
        [&](mail_store::read, std::vector<mail_ptr> m) { got.set_value(std::move(m)); });
    const std::vector<mail_ptr> mails = got.get_future().get();
    QCOMPARE(mails.size(), sent.size());
    const std::size_t whole = size_of(fetch_reply(mails, {}));
    for (std::size_t budget = 100; budget <= whole; budget += 11) {
        reply_limits limits;
        limits.reply_bytes = budget;
        const std::string reply = joined(fetch_reply(mails, limits));
        const std::string at = "at a budget of " + std::to_string(budget);
        QVERIFY2(reply.size() <= budget, at.c_str());
        const json parsed = json::parse(reply, nullptr, false);
        QVERIFY2(parsed.is_object() && parsed.value("msg", "") == "获取邮件成功"
                && parsed["data"].is_array(),
            at.c_str());
        const json &data = parsed["data"];
        const std::size_t first = sent.size() - data.size();
        for (std::size_t i = 0; i < data.size(); ++i) {
            const parsed_mail &m = sent[first + i];
            QVERIFY2(data[i]["time"] == m.time && data[i]["subject"] == *m.subject, at.c_str());
            QVERIFY2(data[i]["from"] == (m.from ? json(*m.from) : json(nullptr)), at.c_str());
            if (i + 1 < data.size() || first == 0) // the newest of a cut reply says what was left
                QVERIFY2(data[i]["body"] == *m.body, at.c_str());
        }
    }
}

void test_stores::store_byte_limits()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.mailbox_bytes = 3000;
    limits.store_bytes = 4500;
    store_under_test s(kind, server(kind), limits);
    s.claim("s1", "a");
    s.claim("s2", "b");
    const auto mail = [](char c) {
        return parsed_mail { std::string(1, c), std::string(900, c), {}, {}, 0 };
    };
    for (char c :
        { '1', '2', '3', '4' }) // 980 bytes each as served: the fourth pushes out the first
        QCOMPARE(s.deliver({ "a@lapse.test" }, mail(c)).stored, size_t(1));
    const auto kept = s.fetch("s1", "a@lapse.test").second;
    QCOMPARE(kept.size(), size_t(3));
    QCOMPARE(*kept.front()->subject, std::string("2"));
    QCOMPARE(s.deliver({ "b@lapse.test" }, { {}, std::string(3100, 'x'), {}, {}, 0 }).too_large,
        size_t(1));
    QCOMPARE(s.deliver({ "b@lapse.test" }, mail('5')).stored, size_t(1));
    QCOMPARE(s.deliver({ "b@lapse.test" }, mail('6')).full, size_t(1)); // 4900 of 4500 in all
    QCOMPARE(s.fetch("s2", "b@lapse.test").second.size(), size_t(1));
}

void test_stores::store_skips_values_that_do_not_parse()
{
    store_under_test s("redis", redis.get(), {});
    s.claim("s1", "a");
    s.deliver({ "a@lapse.test" }, { std::string("kept"), {}, {}, {}, 1 });
    for (const char *bad : { "garbage", "70 {\"time\":\"x\"}", "70 {\"time\":1,\"body\":5}", "" })
        redis->cli({ "RPUSH", "lapse:{a@lapse.test}:mails", bad });
    redis->cli({ "HSET", "lapse:{a@lapse.test}:box", "bytes", "many" });
    const auto [read, mails] = s.fetch("s1", "a@lapse.test");
    QCOMPARE(read, mail_store::read::mails);
    QCOMPARE(mails.size(), size_t(1));
    QCOMPARE(*mails.front()->subject, std::string("kept"));
    QCOMPARE(
        s.deliver({ "a@lapse.test" }, { std::string("more"), {}, {}, {}, 2 }).stored, size_t(1));
}

// Live mailboxes and bytes in all are counted by every process: a process that starts reads what
// the others hold.
namespace {
// A list entry as the release before served objects wrote it: the texts there are, no nulls.
std::string earlier_record(const parsed_mail &mail)
{
    json record { { "time", mail.time } };
    for (const auto &[name, value] : { std::pair { "subject", &mail.subject },
             { "body", &mail.body }, { "from", &mail.from }, { "to", &mail.to } })
        if (*value)
            record[name] = **value;
    const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
    return std::to_string(text.size() + 64) + " " + text;
}

// The mail as that release read an entry back, or nullopt where it skipped the entry: a count
// before a space (its delivery script frees by it), an object, an integer time and texts.
std::optional<parsed_mail> earlier_read(const std::string &entry)
{
    const std::size_t space = entry.find(' ');
    if (space == 0 || space == std::string::npos || entry.find_first_not_of("0123456789") != space)
        return std::nullopt;
    const json record = json::parse(entry.substr(space + 1), nullptr, false);
    if (!record.is_object() || !record.value("time", json()).is_number_integer())
        return std::nullopt;
    parsed_mail mail;
    mail.time = record["time"];
    for (const auto &[name, value] : { std::pair { "subject", &mail.subject },
             { "body", &mail.body }, { "from", &mail.from }, { "to", &mail.to } }) {
        if (!record.contains(name))
            continue;
        if (!record[name].is_string())
            return std::nullopt;
        *value = record[name].get<std::string>();
    }
    return mail;
}

bool same_mail(const parsed_mail &a, const parsed_mail &b)
{
    return a.subject == b.subject && a.body == b.body && a.from == b.from && a.to == b.to
        && a.time == b.time;
}
} // namespace

// Processes of the release before and of this one on one Redis, as in a rolling upgrade: what
// either wrote, the other serves the same, absent texts too.
void test_stores::records_shared_with_the_earlier_release()
{
    store_under_test s("redis", redis.get(), {});
    s.claim("s1", "a");
    const QString list = "lapse:{a@lapse.test}:mails", box = "lapse:{a@lapse.test}:box";
    const std::vector<parsed_mail> mails { { "whole", "<p>\"x\" &amp; \x01</p>", "f@x", "a@x", 5 },
        { std::nullopt, "no subject", "f@x", std::nullopt, 6 }, { "后来", {}, {}, {}, 7 },
        { "new", "written by this release", "f@x", "a@x", 8,
            { { std::string(64, 'e'), "a.pdf", "application/pdf",
                std::make_shared<const std::string>(binary(1000)) } } }, // kept beside the entry
        { std::nullopt, "new, no subject", "f@x", "a@x", 9 } };
    for (std::size_t i = 0; i < 3; ++i) // by an earlier process
        redis->cli({ "RPUSH", list, QString::fromStdString(earlier_record(mails[i])) });
    redis->cli({ "HINCRBY", box, "version", "3" });
    for (std::size_t i = 3; i < mails.size(); ++i) // by this one
        QCOMPARE(s.deliver({ "a@lapse.test" }, mails[i]).stored, std::size_t(1));

    std::promise<std::vector<mail_ptr>> got; // this release's fetch: the objects it serves
    s.store->fetch("s1", "a@lapse.test",
        [&](mail_store::read, std::vector<mail_ptr> m) { got.set_value(std::move(m)); });
    const std::vector<mail_ptr> served = got.get_future().get();
    QCOMPARE(served.size(), mails.size());
    for (std::size_t i = 0; i < mails.size(); ++i)
        QCOMPARE(QString::fromStdString(served[i]->json),
            QString::fromStdString(stored_form(mails[i]).json));

    const QStringList entries = redis->cli({ "LRANGE", list, "0", "-1" }).split('\n');
    QCOMPARE(entries.size(), int(mails.size()));
    for (int i = 0; i < entries.size(); ++i) { // the earlier release's reading of them all
        const auto read = earlier_read(entries[i].toStdString());
        QVERIFY2(read && same_mail(*read, mails[i]), qPrintable(entries[i]));
    }
}

void test_stores::totals_shared_by_processes()
{
    store_limits limits;
    limits.max_mailboxes = 2;
    limits.store_bytes = 1500;
    store_under_test first("redis", redis.get(), limits);
    QCOMPARE(first.claim("s1", "a"), mail_store::claim_result::granted);
    QCOMPARE(first.deliver({ "a@lapse.test" }, { {}, std::string(900, 'x'), {}, {}, 0 }).stored,
        size_t(1));
    QThread::msleep(1500); // a process's mails reach Redis's totals with its next reading
    store_under_test second("redis", redis.get(), limits, true);
    QCOMPARE(second.claim("s2", "b"), mail_store::claim_result::granted);
    QCOMPARE(second.deliver({ "b@lapse.test" }, { {}, std::string(900, 'y'), {}, {}, 0 }).full,
        size_t(1));
    // The first process learns of b at its next reading, within a second: until then it may pass
    // the limit by what the others granted.
    QCOMPARE(first.claim("s3", "c"), mail_store::claim_result::granted);
    QThread::msleep(1500);
    QCOMPARE(first.claim("s4", "d"), mail_store::claim_result::full);
    QCOMPARE(first.claim("s1", "a"), mail_store::claim_result::granted); // its own, claimed again
}

// A figure of Redis's INFO, such as rdb_changes_since_last_save (writes, persisted or not) or the
// calls of cmdstat_lrange.
long long redis_figure(redis_server &redis, const QString &section, const QString &name)
{
    const QString text = redis.cli({ "INFO", section });
    const QRegularExpression pattern(QRegularExpression::escape(name) + ":(?:calls=)?(\\d+)",
        QRegularExpression::MultilineOption);
    const auto found = pattern.match(text);
    return found.hasMatch() ? found.captured(1).toLongLong() : 0;
}

void test_stores::unchanged_fetch_writes_and_reads_nothing()
{
    store_limits limits;
    limits.lapse = 120s;
    store_under_test s("redis", redis.get(), limits);
    s.claim("s1", "a");
    s.deliver({ "a@lapse.test" }, { std::string("one"), {}, {}, {}, 1 });
    QCOMPARE(s.fetch("s1", "a@lapse.test").second.size(), size_t(1));
    QThread::msleep(1500); // the mail's bytes passed on to the totals, which then change no more
    const auto writes
        = [&] { return redis_figure(*redis, "persistence", "rdb_changes_since_last_save"); };
    const auto lists_read = [&] { return redis_figure(*redis, "commandstats", "cmdstat_lrange"); };
    const long long written = writes(), read = lists_read();
    s.later += 27s; // renewed at the claim, due again after a quarter of the lapse (30 s)
    for (int i = 0; i < 3; ++i)
        QCOMPARE(*s.fetch("s1", "a@lapse.test").second.at(0)->subject, std::string("one"));
    QCOMPARE(writes(), written);
    QCOMPARE(lists_read(), read);

    // Another process's mail, and another's fetch: a new version, read again.
    store_under_test other("redis", redis.get(), limits, true);
    other.later = s.later;
    QCOMPARE(
        other.deliver({ "a@lapse.test" }, { std::string("two"), {}, {}, {}, 2 }).stored, size_t(1));
    QCOMPARE(s.fetch("s1", "a@lapse.test").second.size(), size_t(2));
    QCOMPARE(lists_read(), read + 1);
    const long long stored = writes();
    s.later += 2s; // a quarter of the lapse since the claim: the next fetch renews
    QCOMPARE(s.fetch("s1", "a@lapse.test").second.size(), size_t(2));
    QVERIFY(writes() > stored);
    QCOMPARE(lists_read(), read + 1);
    s.later += 119s; // 150 s after the claim, 119 s after the renewal: still live
    QCOMPARE(s.accepts("a@lapse.test"), mail_store::recipient::live);
}

void test_stores::two_processes_share_one_redis()
{
    redis->cli({ "FLUSHALL" });
    const auto first = service(2s), second = service(2s);
    std::string cookie;
    QCOMPARE(msg(api(*first, "/api/email_apply", apply_alice, cookie)), QStringLiteral("申请成功"));
    QCOMPARE(send_with_curl(second->service.smtp_port(), "alice@lapse.test"), 0);
    for (running_service *s : { first.get(), second.get() }) {
        const json got = api(*s, "/api/email_get", get_alice, cookie);
        QCOMPARE(msg(got), QStringLiteral("获取邮件成功"));
        QCOMPARE(got["data"].size(), size_t(1));
    }
    std::string other;
    QCOMPARE(msg(api(*second, "/api/email_apply", apply_alice, other)),
        QStringLiteral("该用户名已被占用，请换一个"));
    QThread::msleep(2500); // past the lapse, without a fetch: Redis let it go
    QCOMPARE(send_with_curl(first->service.smtp_port(), "alice@lapse.test"), 55);
}

void test_stores::simultaneous_claims_granted_once()
{
    redis->cli({ "FLUSHALL" });
    const auto first = service(), second = service();
    for (int round = 0; round < 10; ++round) {
        const std::string body = "email_name=race" + std::to_string(round) + "&site=%40lapse.test";
        std::string one, two;
        auto a = std::async(
            std::launch::async, [&] { return msg(api(*first, "/api/email_apply", body, one)); });
        auto b = std::async(
            std::launch::async, [&] { return msg(api(*second, "/api/email_apply", body, two)); });
        const QStringList got { a.get(), b.get() };
        QCOMPARE(got.count(QStringLiteral("申请成功")), 1);
        QCOMPARE(got.count(QStringLiteral("该用户名已被占用，请换一个")), 1);
    }
}

void test_stores::redis_gone_is_told_and_served_again()
{
    redis->cli({ "FLUSHALL" });
    const auto s = service();
    std::string cookie;
    QCOMPARE(msg(api(*s, "/api/email_apply", apply_alice, cookie)), QStringLiteral("申请成功"));
    const int fd = smtp_connect(s->service.smtp_port());
    smtp_exchange(fd, "");
    smtp_exchange(fd, "EHLO test\r\n");
    smtp_exchange(fd, "MAIL FROM:<a@example.com>\r\n");
    QVERIFY(smtp_exchange(fd, "RCPT TO:<alice@lapse.test>\r\n").rfind("250", 0) == 0);
    QVERIFY(smtp_exchange(fd, "DATA\r\n").rfind("354", 0) == 0);

    redis->stop();
    const std::string data = smtp_exchange(fd, "Subject: x\r\n\r\nbody\r\n.\r\n");
    QVERIFY2(data.rfind(smtp_replies::store_unavailable.line(), 0) == 0, data.c_str());
    ::close(fd);
    QCOMPARE(msg(api(*s, "/api/email_get", get_alice, cookie)), unavailable);
    QCOMPARE(msg(api(*s, "/api/email_apply", apply_alice, cookie)), unavailable);

    // Back within a second of the link's tries; then stalled: a call waits out its deadline, and
    // the calls after it are answered while the link tries again, until Redis answers.
    const auto granted_within = [&](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (msg(api(*s, "/api/email_apply", apply_alice, cookie)) != QStringLiteral("申请成功"))
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                QThread::msleep(50);
        return true;
    };
    redis->start();
    QVERIFY(granted_within(2s));
    ::kill(static_cast<pid_t>(redis->process.processId()), SIGSTOP);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(msg(api(*s, "/api/email_apply", apply_alice, cookie)), unavailable);
    ::kill(static_cast<pid_t>(redis->process.processId()), SIGCONT);
    QThread::msleep(600); // past the back-off of the link, which then tries at once
    QVERIFY(granted_within(2s));
    QCOMPARE(send_with_curl(s->service.smtp_port(), "alice@lapse.test"), 0);
    const json got = api(*s, "/api/email_get", get_alice, cookie);
    QCOMPARE(got["data"].size(), size_t(1)); // the 451'd mail was not kept
}

void test_stores::redis_links_send_without_delay()
{
    store_under_test s("redis", redis.get(), {});
    QCOMPARE(s.claim("s1", "a"), mail_store::claim_result::granted); // connected
    // This process's connections to the test's Redis are the store's links.
    const auto links = connections_to({ redis->port });
    QCOMPARE(links.size(), std::size_t(1));
    QVERIFY2(links.front().second, "a link to Redis without TCP_NODELAY");
}

// A service stopped while its calls wait on a stalled Redis answers them and closes every link: a
// call left with its link would keep the store, and the link's connection, alive for good.
void test_stores::stopped_with_calls_under_way_closes_links()
{
    redis->cli({ "FLUSHALL" });
    const auto pid = static_cast<pid_t>(redis->process.processId());
    {
        const auto s = service();
        std::string cookie;
        QCOMPARE(msg(api(*s, "/api/email_apply", apply_alice, cookie)), QStringLiteral("申请成功"));
        ::kill(pid, SIGSTOP);
        std::thread fetch([&] { api(*s, "/api/email_get", get_alice, cookie); });
        QThread::msleep(200); // the fetch's call sent, unanswered
        s->service.stop();
        fetch.join();
    }
    ::kill(pid, SIGCONT);
    QCOMPARE(connections_to({ redis->port }).size(), std::size_t(0));
}

// A Redis whose host takes no connection, as when a firewall drops them: the first call waits out
// its deadline; after that the link tries again, and the calls meanwhile wait on a try briefly,
// not for the whole deadline each.
void test_stores::unreachable_redis_holds_calls_briefly()
{
    // A listener whose one place in its queue is taken: the kernel drops the SYNs after it.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0);
    QVERIFY(::listen(listener, 0) == 0);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size);
    const int port = ntohs(at.sin_port), filler = connect_loopback(port);
    QVERIFY(filler >= 0);

    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    const auto link = std::make_shared<redis_link>(
        context, parse_redis_url("redis://127.0.0.1:" + std::to_string(port)));
    const auto ping = [&] {
        std::promise<bool> answered;
        const auto start = std::chrono::steady_clock::now();
        link->call({ "PING" }, [&](std::optional<redis_reply> r) { answered.set_value(bool(r)); });
        const bool got = answered.get_future().get();
        return std::make_pair(got, std::chrono::steady_clock::now() - start);
    };
    const auto [first, first_took] = ping();
    QVERIFY(!first);
    QVERIFY(first_took >= 1900ms); // nothing to tell a slow host from a lost one yet
    QThread::msleep(600); // the back-off
    for (int i = 0; i < 3; ++i) {
        const auto [later, took] = ping();
        QVERIFY(!later);
        QVERIFY2(took < 1s, "a call waited out the whole deadline on a try after a failure");
    }
    link->close();
    work.reset();
    loop.join();
    ::close(filler);
    ::close(listener);
}

void test_stores::redis_error_logged_once()
{
    store_under_test s("redis", redis.get(), {});
    redis->cli({ "SET", "lapse:{a@lapse.test}:box", "not a hash" }); // every script's HGET fails
    QTemporaryFile log;
    QVERIFY(log.open());
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(log.handle(), STDERR_FILENO);
    const auto outcome = s.claim("s1", "a");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QCOMPARE(outcome, mail_store::claim_result::unavailable);
    QFile reader(log.fileName());
    QVERIFY(reader.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(reader.readAll());
    QCOMPARE(lines.count("Redis answered an error"), 1);
    QVERIFY2(lines.contains("WRONGTYPE"), qPrintable(lines));
}

void test_stores::redis_holds_no_more_mail_than_store_bytes()
{
    store_limits limits;
    limits.store_bytes = 20000;
    store_under_test s("redis", redis.get(), limits);
    s.claim("s1", "a");
    // Control characters are six bytes each in the JSON that Redis keeps.
    const parsed_mail escaped { std::string("x"), std::string(1000, '\x01'), {}, {}, 0 };
    std::size_t stored = 0, full = 0;
    for (int i = 0; i < 30; ++i) {
        const auto d = s.deliver({ "a@lapse.test" }, escaped);
        stored += d.stored;
        full += d.full;
    }
    QVERIFY(stored > 0);
    QCOMPARE(stored + full, std::size_t(30)); // the rest answered full: SMTP's 452
    const auto held = [&] {
        return redis
            ->cli({ "EVAL",
                "local n = 0 for _, e in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) do "
                "n = n + #e end return n",
                "1", "lapse:{a@lapse.test}:mails" })
            .toULongLong();
    };
    QVERIFY2(held() <= limits.store_bytes, qPrintable(QString::number(held())));
    QVERIFY(held() > limits.store_bytes / 2);

    // Lapsed: its bytes leave the count (its keys expire with it, in Redis's own time).
    s.later += limits.lapse + limits.lapse / 4 + 1s;
    QCOMPARE(s.claim("s2", "b"), mail_store::claim_result::granted);
    QCOMPARE(s.deliver({ "b@lapse.test" }, escaped).stored, std::size_t(1)); // room again
}

// A message delivered again to a mailbox that holds it (a sender's retry after a reply it did not
// hear) is answered stored and kept once, in each mailbox apart; once it has left its mailbox it
// is a new mail there, and a mailbox remembers the identity of no mail it has let go.
void test_stores::retried_mail_kept_once()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.max_mails = 2;
    redis_server *redis = server(kind);
    store_under_test s(kind, redis, limits);
    QCOMPARE(s.claim("s-alice", "alice"), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s-bob", "bob"), mail_store::claim_result::granted);
    const auto message = [](const std::string &subject) {
        return "From: a@example.com\r\nSubject: " + subject + "\r\n\r\nthe same body\r\n";
    };
    struct step
    {
        std::vector<std::string> to;
        std::string subject;
        std::vector<std::string> alice_holds, bob_holds;
    };
    const std::vector<step> steps {
        { { "alice@lapse.test" }, "one", { "one" }, {} },
        { { "alice@lapse.test" }, "one", { "one" }, {} }, // the retry
        { { "alice@lapse.test", "bob@lapse.test" }, "one", { "one" }, { "one" } },
        { { "alice@lapse.test" }, "One", { "one", "One" }, { "one" } }, // a byte apart
        { { "alice@lapse.test" }, "two", { "One", "two" }, { "one" } }, // "one" makes room
        { { "alice@lapse.test" }, "one", { "two", "one" }, { "one" } }, // kept anew
    };
    for (const step &at : steps) {
        const mail_store::delivery d = s.deliver_message(at.to, message(at.subject));
        QCOMPARE(d.stored, at.to.size());
        QCOMPARE(s.subjects("s-alice", "alice@lapse.test"), at.alice_holds);
        QCOMPARE(s.subjects("s-bob", "bob@lapse.test"), at.bob_holds);
    }
    if (!redis)
        return;
    const QStringList fields
        = redis->cli({ "HKEYS", "lapse:{alice@lapse.test}:files" }).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(fields.filter(QRegularExpression("^(id|of):")).size(), 4); // two mails held
}

// A mail that its master wrote but whose replica did not confirm it in time is answered
// unavailable (SMTP's 451), and the sender's retry, once the replica is back, finds it there:
// stored, one copy on the master and on its replica.
void test_stores::mail_answered_unavailable_yet_written_kept_once()
{
    redis_server master, replica;
    replica.cli({ "REPLICAOF", "127.0.0.1", QString::number(master.port) });
    const auto in_sync = [&] {
        return master.cli({ "INFO", "replication" }).contains("state=online");
    };
    for (int polls = 0; polls < 200 && !in_sync(); ++polls)
        QThread::msleep(50);
    QVERIFY(in_sync());
    store_limits limits;
    limits.replicas = 1;
    store_under_test s("redis", &master, limits);
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted);
    const std::string message = "From: a@example.com\r\nSubject: once\r\n\r\nbody\r\n";
    const qint64 paused = replica.process.processId();
    ::kill(static_cast<pid_t>(paused), SIGSTOP); // the replica hears the write, and says nothing
    QCOMPARE(s.deliver_message({ "alice@lapse.test" }, message).unavailable, std::size_t(1));
    QCOMPARE(master.cli({ "LLEN", "lapse:{alice@lapse.test}:mails" }), QStringLiteral("1"));
    ::kill(static_cast<pid_t>(paused), SIGCONT);
    mail_store::delivery retried;
    for (int tries = 0; tries < 40 && retried.stored == 0; ++tries) {
        retried = s.deliver_message({ "alice@lapse.test" }, message);
        QThread::msleep(50);
    }
    QCOMPARE(retried.stored, std::size_t(1));
    QCOMPARE(s.subjects("s1", "alice@lapse.test"), std::vector<std::string> { "once" });
    QCOMPARE(replica.cli({ "LLEN", "lapse:{alice@lapse.test}:mails" }), QStringLiteral("1"));
}

// Under --store-replicas 1, a master whose replica has gone makes one write wait WAIT's time, and
// then refuses writes at once, writing nothing, until the replica is back in sync; then they are
// confirmed again within a few of its readings.
void test_stores::master_without_replica_in_sync_refused_at_once()
{
    redis_server master;
    auto replica = std::make_unique<redis_server>();
    const auto attach = [&] {
        replica->cli({ "REPLICAOF", "127.0.0.1", QString::number(master.port) });
        for (int polls = 0; polls < 200; ++polls) {
            if (master.cli({ "INFO", "replication" }).contains("state=online"))
                return true;
            QThread::msleep(50);
        }
        return false;
    };
    QVERIFY(attach());
    store_limits limits;
    limits.replicas = 1;
    store_under_test s("redis", &master, limits);
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted);
    const auto timed_delivery = [&](const std::string &subject) {
        const auto started = std::chrono::steady_clock::now();
        const mail_store::delivery d
            = s.deliver_message({ "alice@lapse.test" }, "Subject: " + subject + "\r\n\r\nbody\r\n");
        return std::pair { d, std::chrono::steady_clock::now() - started };
    };
    QCOMPARE(timed_delivery("kept").first.stored, std::size_t(1));
    replica->stop();
    QCOMPARE(timed_delivery("waited").first.unavailable, std::size_t(1));
    for (const char *subject : { "refused", "refused again" }) {
        const auto [d, took] = timed_delivery(subject);
        QCOMPARE(d.unavailable, std::size_t(1));
        QVERIFY2(took < 200ms, subject);
    }
    QCOMPARE(master.cli({ "LLEN", "lapse:{alice@lapse.test}:mails" }), QStringLiteral("2"));
    replica->start();
    QVERIFY(attach());
    QThread::msleep(300); // a few of the master's readings
    const auto [d, took] = timed_delivery("back");
    QCOMPARE(d.stored, std::size_t(1));
    QVERIFY(took < 200ms);
}

// A link that breaks under calls tells the other links to its node (here the one whose writes
// wait for replicas), whose calls then fail at once rather than each at its own deadline: when a
// node's link is cut, a call on another holds its caller no longer than one on the link cut.
void test_stores::link_lost_under_calls_fails_the_nodes_other_links()
{
    redis_server node;
    boost::asio::io_context first, second;
    auto keep_first = boost::asio::make_work_guard(first);
    auto keep_second = boost::asio::make_work_guard(second);
    std::thread run_first([&] { first.run(); }), run_second([&] { second.run(); });
    const auto router = std::make_shared<redis_router>(
        std::vector<boost::asio::io_context *> { &first, &second }, parse_redis_url(node.url()));
    router->start();
    using clock = std::chrono::steady_clock;
    std::promise<clock::time_point> first_failed, second_failed;
    // BLPOP holds the link's connection past the calls' deadline, and a WAIT for a replica the node
    // does not have holds the other link's for a second.
    const auto blocked = [&](boost::asio::io_context &loop, std::vector<std::string> args,
                             std::size_t replicas, std::promise<clock::time_point> &failed) {
        boost::asio::post(loop, [&, args, replicas] {
            router->call(
                args, [&](std::optional<redis_reply>) { failed.set_value(clock::now()); },
                replicas);
        });
    };
    blocked(first, { "BLPOP", "nothing", "5" }, 0, first_failed);
    blocked(second, { "SET", "written", "x" }, 1, second_failed);
    QStringList clients, waiting;
    for (int polls = 0; polls < 100 && waiting.size() < 2; ++polls) {
        QThread::msleep(20);
        clients = node.cli({ "CLIENT", "LIST" }).split('\n');
        waiting = clients.filter("cmd=blpop") + clients.filter("cmd=wait");
    }
    QCOMPARE(waiting.size(), 2);
    const QString id = waiting.front().section(' ', 0, 0).section('=', 1);
    const clock::time_point killed = clock::now();
    node.cli({ "CLIENT", "KILL", "ID", id });
    const auto first_took = first_failed.get_future().get() - killed;
    const auto second_took = second_failed.get_future().get() - killed;
    std::promise<void> closed;
    router->close([&] { closed.set_value(); });
    closed.get_future().get();
    keep_first.reset();
    keep_second.reset();
    run_first.join();
    run_second.join();
    QVERIFY(first_took < 300ms);
    QVERIFY2(second_took < 300ms, "the other link's call waited for its deadline");
}

void test_stores::links_to_a_node_bounded_whatever_the_loops_data()
{
    QTest::addColumn<int>("loops");
    QTest::addColumn<int>("links");
    QTest::newRow("one loop") << 1 << 1;
    QTest::newRow("as many loops as links") << 4 << 4;
    QTest::newRow("twice as many loops") << 8 << 4;
}

// Calls from every loop share a few pipelined connections to the node, however many loops there
// are, so that Redis's work per call does not grow with them; each is answered on the loop that
// made it.
void test_stores::links_to_a_node_bounded_whatever_the_loops()
{
    QFETCH(int, loops);
    QFETCH(int, links);
    redis_server node;
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    std::vector<boost::asio::io_context *> each;
    std::vector<std::thread> threads;
    for (int i = 0; i < loops; ++i) {
        contexts.push_back(std::make_unique<boost::asio::io_context>());
        each.push_back(contexts.back().get());
    }
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    for (auto *c : each) {
        work.push_back(boost::asio::make_work_guard(*c));
        threads.emplace_back([c] { c->run(); });
    }
    const auto router = std::make_shared<redis_router>(each, parse_redis_url(node.url()));
    router->start();
    constexpr int calls = 20; // from each loop
    std::atomic<int> answered { 0 }, elsewhere { 0 };
    std::promise<void> all;
    for (auto *c : each)
        for (int i = 0; i < calls; ++i)
            boost::asio::post(*c, [&, c, i] {
                router->call(
                    { "INCR", "k" + std::to_string(i) }, [&, c](std::optional<redis_reply> r) {
                        if (!r || !c->get_executor().running_in_this_thread())
                            ++elsewhere;
                        if (++answered == loops * calls)
                            all.set_value();
                    });
            });
    all.get_future().get();
    const std::size_t made = connections_to({ node.port }).size();
    std::promise<void> closed;
    router->close([&] { closed.set_value(); });
    closed.get_future().get();
    work.clear();
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(elsewhere.load(), 0);
    QCOMPARE(made, std::size_t(links));
}

void test_stores::delivery_leaves_the_list_exact_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<QString>("subject"); // of the second mail
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("held"); // the list's length after it
    QTest::newRow("a second mail") << ""
                                   << "two" << true << "2";
    QTest::newRow("the same mail again") << ""
                                         << "one" << true << "1";
    QTest::newRow("the box lapsed") << "lapse"
                                    << "two" << false << "1";
    QTest::newRow("the scripts flushed") << "flush"
                                         << "two" << true << "2";
}

// The entry goes in by its own push before the script decides: whatever the script decides, the
// list then holds exactly the mails stored, a refused or retried one taken off again, and one
// whose script Redis had lost stored once.
void test_stores::delivery_leaves_the_list_exact()
{
    QFETCH(QString, then);
    QFETCH(QString, subject);
    QFETCH(bool, stored);
    QFETCH(QString, held);
    store_limits limits;
    limits.lapse = 10s;
    store_under_test s("redis", redis.get(), limits);
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted);
    const auto message = [](const std::string &subject) {
        return "From: a@example.com\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
    };
    QCOMPARE(s.deliver_message({ "alice@lapse.test" }, message("one")).stored, std::size_t(1));
    if (then == "lapse")
        s.later = 60s;
    if (then == "flush")
        QCOMPARE(redis->cli({ "SCRIPT", "FLUSH" }), QStringLiteral("OK"));
    const mail_store::delivery d
        = s.deliver_message({ "alice@lapse.test" }, message(subject.toStdString()));
    QCOMPARE(d.stored, std::size_t(stored ? 1 : 0));
    QCOMPARE(redis->cli({ "LLEN", "lapse:{alice@lapse.test}:mails" }), held);
    if (stored)
        QCOMPARE(s.subjects("s1", "alice@lapse.test").back(), subject.toStdString());
}

// Lua copies and hashes every string it is handed: the mail's entry goes to Redis in a command of
// its own, and the script that decides on it is handed its size alone.
void test_stores::delivery_entry_never_handed_to_lua()
{
    store_under_test s("redis", redis.get(), {});
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted);
    QProcess monitor;
    monitor.start("redis-cli", { "-p", QString::number(redis->port), "MONITOR" });
    QVERIFY(monitor.waitForReadyRead(5000)); // "OK"
    const std::string marker = "marker-of-the-body";
    QCOMPARE(s.deliver_message({ "alice@lapse.test" },
                  "From: a@example.com\r\nSubject: s\r\n\r\n" + marker + "\r\n")
                 .stored,
        std::size_t(1));
    QThread::msleep(200);
    monitor.kill();
    monitor.waitForFinished(5000);
    const QStringList lines = QString::fromUtf8(monitor.readAll()).split('\n');
    const QStringList pushed = lines.filter(QString::fromStdString(marker));
    QVERIFY2(!pushed.isEmpty(), "the entry never reached Redis");
    for (const QString &line : pushed)
        QVERIFY2(line.contains("\"RPUSH\"") && !line.contains("lua]"), qPrintable(line));
}

void test_stores::redis_errors_told_by_kind_data()
{
    using commands = std::vector<std::vector<std::string>>;
    QTest::addColumn<commands>("sent");
    QTest::addColumn<redis_fault>("told");
    QTest::newRow("an answer") << commands { { "PING" } } << redis_fault::none;
    QTest::newRow("a command's own error")
        << commands { { "SET", "k", "v" }, { "LPUSH", "k", "x" } } << redis_fault::other;
    QTest::newRow("a script the node does not hold")
        << commands { { "EVALSHA", std::string(40, 'f'), "0" } } << redis_fault::no_script;
    QTest::newRow("a single Redis asked for slots")
        << commands { { "CLUSTER", "SLOTS" } } << redis_fault::no_cluster;
    QTest::newRow("a transaction refused as queued")
        << commands { { "MULTI" }, { "GET" }, { "EXEC" } } << redis_fault::exec_abort;
    // A replica of a master that is not there takes no write.
    QTest::newRow("a write to a replica") << commands { { "REPLICAOF", "127.0.0.1", "1" },
        { "SET", "k", "v" } } << redis_fault::read_only;
}

// What an error asks of its caller is told from the error as Redis words it, once, on the link.
void test_stores::redis_errors_told_by_kind()
{
    QFETCH(std::vector<std::vector<std::string>>, sent);
    QFETCH(redis_fault, told);
    redis_server node;
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    const auto link = std::make_shared<redis_link>(context, parse_redis_url(node.url()));
    std::promise<std::optional<redis_reply>> last;
    for (std::size_t i = 0; i < sent.size(); ++i)
        link->call(sent[i], [&, i](std::optional<redis_reply> r) {
            if (i + 1 == sent.size())
                last.set_value(std::move(r));
        });
    const std::optional<redis_reply> reply = last.get_future().get();
    link->close();
    work.reset();
    loop.join();
    QVERIFY(reply);
    QCOMPARE(reply->fault, told);
    QCOMPARE(reply->type == redis_reply::error, told != redis_fault::none);
}

QTEST_MAIN(test_stores)
#include "test_stores.moc"

void test_stores::writes_wait_for_replicas_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<int>("wanted");
    QTest::newRow("none wanted, none running") << 0 << 0;
    QTest::newRow("one wanted, none running") << 0 << 1;
    QTest::newRow("one wanted, one running") << 1 << 1;
    QTest::newRow("two wanted, one running") << 1 << 2;
}

// A single Redis with replicas of its own: a claim is granted and a mail stored only when as many
// replicas as wanted have them, and then the replicas do have them; otherwise both are
// unavailable, within the call's deadline.
void test_stores::writes_wait_for_replicas()
{
    QFETCH(int, running);
    QFETCH(int, wanted);
    redis_server master;
    std::vector<std::unique_ptr<redis_server>> replicas;
    for (int i = 0; i < running; ++i) {
        replicas.push_back(std::make_unique<redis_server>());
        replicas.back()->cli({ "REPLICAOF", "127.0.0.1", QString::number(master.port) });
        const auto linked = [&] {
            return replicas.back()
                ->cli({ "INFO", "replication" })
                .contains("master_link_status:up");
        };
        for (int polls = 0; polls < 200 && !linked(); ++polls)
            QThread::msleep(50);
        QVERIFY(linked());
    }
    store_limits limits;
    limits.replicas = static_cast<std::size_t>(wanted);
    store_under_test s("redis", &master, limits);
    const bool enough = running >= wanted;
    // Each answered within the deadline of a call, with its script sent twice (EVALSHA, then EVAL
    // to a Redis that has not seen it): only the write waits.
    const auto timed = [](auto call) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = call();
        return std::pair { result, std::chrono::steady_clock::now() - started };
    };
    const auto [claim, claim_time] = timed([&] { return s.claim("s1", "alice"); });
    QCOMPARE(
        claim, enough ? mail_store::claim_result::granted : mail_store::claim_result::unavailable);
    QVERIFY(claim_time < redis_link::deadline);
    parsed_mail mail;
    mail.subject = "kept";
    mail.time = 1;
    const auto [d, delivery_time] = timed([&] { return s.deliver({ "alice@lapse.test" }, mail); });
    QCOMPARE(d.stored, std::size_t(enough ? 1 : 0));
    QCOMPARE(d.unavailable, std::size_t(enough ? 0 : 1));
    QVERIFY(delivery_time < redis_link::deadline);
    if (enough)
        for (const auto &r : replicas)
            QCOMPARE(r->cli({ "LLEN", "lapse:{alice@lapse.test}:mails" }), QStringLiteral("1"));
}

// A PDF mailed as base64 comes back byte for byte by the link in the served body, with no cookie,
// until its mailbox lapses; any other token, whatever its form, gets the one same refusal.
void test_stores::attachment_downloaded_while_kept()
{
    QFETCH(QString, kind);
    std::atomic<long long> later { 0 };
    const auto s = service_on(server(kind), later);
    std::string cookie;
    QCOMPARE(msg(api(*s, "/api/email_apply", apply_alice, cookie)), QStringLiteral("申请成功"));
    const std::string pdf = binary(200 << 10);
    QCOMPARE(send_over_smtp(s->service.smtp_port(), "alice@lapse.test",
                 mail_with({ { "invoice-2026-117.pdf", "application/pdf", pdf } })),
        250);
    const std::vector<std::string> served = bodies(*s, cookie);
    QCOMPARE(served.size(), std::size_t(1));
    const std::vector<std::string> links = links_in(served[0]);
    QCOMPARE(links.size(), std::size_t(1));
    const QRegularExpression form("^/attachment/[0-9a-f]{64}/invoice-2026-117\\.pdf$");
    QVERIFY2(form.match(QString::fromStdString(links[0])).hasMatch(), links[0].c_str());
    QVERIFY(served[0].find("（application/pdf，200.0 KiB）") != std::string::npos);

    const download got = get(*s, links[0]);
    QCOMPARE(got.status, 200);
    QVERIFY(got.body == pdf);
    QCOMPARE(got.header("Content-Type"), std::string("application/pdf"));
    const download head = get(*s, links[0], true);
    QCOMPARE(head.status, 200);
    QCOMPARE(head.header("Content-Length"), std::to_string(pdf.size()));
    QVERIFY(head.body.empty());

    const std::string token = links[0].substr(12, 64);
    const download unknown = get(*s, "/attachment/" + std::string(64, 'a'));
    QCOMPARE(unknown.status, 404);
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(),
        [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    for (const std::string &other : { "/attachment/" + token.substr(0, 63),
             "/attachment/" + token.substr(0, 63) + "/invoice-2026-117.pdf",
             "/attachment/" + token + "0", "/attachment/" + upper, std::string("/attachment/"),
             "/attachment/" + std::string(64, 'a') + "/invoice-2026-117.pdf",
             // its first digits, which on Redis name the mailbox, and other random ones
             "/attachment/" + token.substr(0, 24) + std::string(40, 'a') }) {
        const download refused = get(*s, other);
        QCOMPARE(refused.status, 404);
        QVERIFY2(refused.body == unknown.body, other.c_str());
    }
    QCOMPARE(get(*s, "/attachment/" + token).body, pdf); // the name is the saver's, not the key

    later += 151; // past the lapse and the quarter that Redis may keep it
    const download lapsed = get(*s, links[0]);
    QCOMPARE(lapsed.status, 404);
    QVERIFY(lapsed.body == unknown.body);
}

void test_stores::attachments_served_as_downloads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("served_type");
    QTest::addColumn<QString>("filename"); // the ASCII one
    QTest::addColumn<QString>("encoded"); // filename*'s value
    QTest::newRow("HTML") << "page.html"
                          << "text/html"
                          << "application/octet-stream"
                          << "page.html"
                          << "UTF-8''page.html";
    QTest::newRow("SVG, which runs scripts") << "logo.svg"
                                             << "image/svg+xml"
                                             << "application/octet-stream"
                                             << "logo.svg"
                                             << "UTF-8''logo.svg";
    QTest::newRow("plain text") << "notes.txt"
                                << "text/plain"
                                << "application/octet-stream"
                                << "notes.txt"
                                << "UTF-8''notes.txt";
    QTest::newRow("a picture keeps its type") << "a.png"
                                              << "image/png"
                                              << "image/png"
                                              << "a.png"
                                              << "UTF-8''a.png";
    QTest::newRow("a path, quotes, controls and a right-to-left override")
        << QStringLiteral("../../\"a\"\\b\r\nc\u202Efdp.exe") << "application/pdf"
        << "application/pdf"
        << "_.._abcfdp.exe"
        << "UTF-8''..%2F..%2F%22a%22%5Cbcfdp.exe";
    QTest::newRow("Chinese, and a name that is a script tag")
        << QStringLiteral("发票<script>.pdf") << "application/pdf"
        << "application/pdf"
        << "<script>.pdf"
        << "UTF-8''%E5%8F%91%E7%A5%A8%3Cscript%3E.pdf";
}

// Whatever a mail names or types its attachment, it is served as a download that no browser shows
// in the service's origin, under a name that cannot step out of the folder it is saved in.
void test_stores::attachments_served_as_downloads()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, served_type);
    QFETCH(QString, filename);
    QFETCH(QString, encoded);
    std::atomic<long long> later { 0 };
    const auto s = service_on(nullptr, later);
    std::string cookie;
    api(*s, "/api/email_apply", apply_alice, cookie);
    const std::string bytes = "<svg onload=alert(1)><script>alert(1)</script></svg>";
    QCOMPARE(send_over_smtp(s->service.smtp_port(), "alice@lapse.test",
                 mail_with({ { name.toStdString(), type.toStdString(), bytes } })),
        250);
    const std::vector<std::string> served = bodies(*s, cookie);
    QCOMPARE(served.size(), std::size_t(1));
    const std::vector<std::string> links = links_in(served[0]);
    QCOMPARE(links.size(), std::size_t(1));
    QVERIFY2(links[0].find_first_of("\"<>\\ \r\n") == std::string::npos, links[0].c_str());
    const download got = get(*s, links[0]);
    QCOMPARE(got.status, 200);
    QVERIFY(got.body == bytes);
    QCOMPARE(QString::fromStdString(got.header("Content-Type")), served_type);
    QCOMPARE(got.header("X-Content-Type-Options"), std::string("nosniff"));
    QCOMPARE(got.header("Cache-Control"), std::string("no-store"));
    QCOMPARE(got.header("Content-Security-Policy"), std::string("sandbox"));
    QCOMPARE(QString::fromStdString(got.header("Content-Disposition")),
        "attachment; filename=\"" + filename + "\"; filename*=" + encoded);
}

// Kept bytes are the mail's: past what one mail may keep an attachment is named as too large,
// and they count in the mailbox's bytes and the store's, so that a mail dropped as the oldest
// takes its attachments with it and one the store has no room for is refused.
void test_stores::attachment_bytes_within_the_limits()
{
    QFETCH(QString, kind);
    std::atomic<long long> later { 0 };
    const auto s = service_on(server(kind), later, [](companion_options &o) {
        o.reading.attachment_bytes = 100 << 10;
        o.limits.mailbox_bytes = 150 << 10;
        o.limits.store_bytes = 150 << 10;
    });
    std::string cookie, other;
    api(*s, "/api/email_apply", apply_alice, cookie);
    api(*s, "/api/email_apply", "email_name=bob&site=%40lapse.test", other);
    const std::vector<attached> three { { "a.bin", "application/pdf", binary(60 << 10) },
        { "b.bin", "application/pdf", binary(50 << 10) },
        { "c.bin", "application/pdf", binary(30 << 10) } };
    const int port = s->service.smtp_port();
    QCOMPARE(send_over_smtp(port, "alice@lapse.test", mail_with(three, "first")), 250);
    const std::string first = bodies(*s, cookie).at(0);
    const std::vector<std::string> kept = links_in(first);
    QCOMPARE(kept.size(), std::size_t(2));
    QVERIFY(kept[0].find("/a.bin") != std::string::npos);
    QVERIFY(kept[1].find("/c.bin") != std::string::npos);
    QVERIFY2(first.find("<div style=\"margin-left:2em\">附件：b.bin（application/pdf，50.0 "
                        "KiB）（附件过大，未保存）</div>")
            != std::string::npos,
        first.c_str());
    for (const std::string &link : kept)
        QCOMPARE(get(*s, link).status, 200);

    // 90 KiB kept again: the mailbox's 150 KiB hold one such mail, and the first goes.
    QCOMPARE(send_over_smtp(port, "alice@lapse.test", mail_with(three, "second")), 250);
    const std::vector<std::string> now = bodies(*s, cookie);
    QCOMPARE(now.size(), std::size_t(1));
    for (const std::string &link : kept)
        QCOMPARE(get(*s, link).status, 404);
    const std::vector<std::string> second = links_in(now.at(0));
    QCOMPARE(second.size(), std::size_t(2));
    QCOMPARE(get(*s, second[0]).status, 200);
    // The store's 150 KiB hold alice's mail and no other of its kind.
    QCOMPARE(send_over_smtp(port, "bob@lapse.test", mail_with(three, "for bob")), 452);
    QCOMPARE(send_over_smtp(port, "bob@lapse.test", mail_with({}, "no files")), 250);
    if (redis_server *redis = server(kind)) // the dropped mail's bytes went with it
        // Two files, their metadata, the mail's list of them, its identity both ways, the mark.
        QCOMPARE(redis->cli({ "HLEN", "lapse:{alice@lapse.test}:files" }), QStringLiteral("8"));
}

// On Redis a mailbox's files and its handle lapse in Redis's own time with the mailbox, renewed by
// its fetches as its other keys are.
void test_stores::attachment_keys_lapse_with_their_mailbox()
{
    std::atomic<long long> later { 0 };
    const auto s
        = service_on(redis.get(), later, [](companion_options &o) { o.limits.lapse = 2s; });
    std::string cookie;
    api(*s, "/api/email_apply", apply_alice, cookie);
    QCOMPARE(send_over_smtp(s->service.smtp_port(), "alice@lapse.test",
                 mail_with({ { "a.pdf", "application/pdf", binary(10 << 10) } })),
        250);
    const std::string link = links_in(bodies(*s, cookie).at(0)).at(0);
    const QString files = "lapse:{alice@lapse.test}:files",
                  handle = QString::fromStdString("lapse:{handle:" + link.substr(12, 24) + "}");
    for (int i = 0; i < 8; ++i) { // 4 s of fetches: renewed past the first lapse
        QThread::msleep(500);
        QCOMPARE(bodies(*s, cookie).size(), std::size_t(1));
    }
    QCOMPARE(get(*s, link).status, 200);
    const long long box_left = redis->cli({ "PTTL", "lapse:{alice@lapse.test}:box" }).toLongLong();
    QVERIFY(redis->cli({ "PTTL", files }).toLongLong() <= box_left);
    QVERIFY(redis->cli({ "PTTL", handle }).toLongLong() > 0);
    QThread::msleep(3000); // past the lapse and its quarter, unfetched
    QCOMPARE(get(*s, link).status, 404);
    QCOMPARE(redis->cli({ "EXISTS", files, handle }), QStringLiteral("0"));
}

// One mail to two mailboxes: each mailbox's link serves while that mailbox holds the mail.
void test_stores::attachment_of_a_mail_to_two_mailboxes()
{
    QFETCH(QString, kind);
    std::atomic<long long> later { 0 };
    const auto s = service_on(server(kind), later);
    std::string alice, bob;
    api(*s, "/api/email_apply", apply_alice, alice);
    api(*s, "/api/email_apply", "email_name=bob&site=%40lapse.test", bob);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(
        QByteArray::fromStdString(mail_with({ { "a.pdf", "application/pdf", binary(50 << 10) } })));
    file.close();
    QCOMPARE(QProcess::execute("curl",
                 { "-s", QString("smtp://127.0.0.1:%1").arg(s->service.smtp_port()), "--mail-from",
                     "a@example.com", "--mail-rcpt", "alice@lapse.test", "--mail-rcpt",
                     "bob@lapse.test", "--upload-file", file.fileName() }),
        0);
    const std::string of_alice = links_in(bodies(*s, alice).at(0)).at(0);
    const json got = api(*s, "/api/email_get", "email=bob%40lapse.test", bob);
    const std::string of_bob = links_in(got["data"][0].value("body", "")).at(0);
    for (const std::string &link : { of_alice, of_bob }) {
        const download d = get(*s, link);
        QCOMPARE(d.status, 200);
        QCOMPARE(d.body, binary(50 << 10));
    }
    later += 100;
    api(*s, "/api/email_get", "email=bob%40lapse.test", bob); // bob's renewed, alice's not
    later += 55;
    QCOMPARE(
        msg(api(*s, "/api/email_get", get_alice, alice)), QStringLiteral("服务器还未收到邮件"));
    QCOMPARE(get(*s, of_bob).status, 200); // alice's mailbox came back empty; bob's holds the mail
    later += 151;
    QCOMPARE(get(*s, of_bob).status, 404);
    QCOMPARE(get(*s, of_alice).status, 404);
}

// Mailboxes that got mail, with files and without, one mail for two of them, and were never
// fetched: once they lapse nothing of theirs is left but what the key schema keeps past them, and
// until then every key has a lifetime.
void test_stores::nothing_of_a_mailbox_outlives_it()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.lapse = 2s;
    redis_server *redis = server(kind);
    store_under_test s(kind, redis, limits);
    for (const char *name : { "alice", "bob", "carol" })
        QCOMPARE(s.claim(std::string("s-") + name, name), mail_store::claim_result::granted);
    QCOMPARE(s.deliver({ "alice@lapse.test" }, with_files(3, 100)).stored, size_t(1));
    QCOMPARE(
        s.deliver({ "alice@lapse.test", "bob@lapse.test" }, with_files(2, 1, 3)).stored, size_t(2));
    QCOMPARE(s.deliver({ "carol@lapse.test" }, { std::string("plain"), {}, {}, {}, 2 }).stored,
        size_t(1));
    if (!redis) {
        s.later += 3s;
        std::vector<metrics::gauge> read;
        s.store->readings(read);
        for (const metrics::gauge &g : read)
            QVERIFY2(g.value == 0, g.name.c_str());
        QVERIFY(std::any_of(read.begin(), read.end(),
            [](const metrics::gauge &g) { return g.name == "lapsemail_kept_files"; }));
        return;
    }
    QThread::msleep(200); // what a delivery writes after it is confirmed
    for (const QString &key : all_keys(*redis))
        if (!key.startsWith("lapse:{total:"))
            QVERIFY2(redis->cli({ "PTTL", key }).toLongLong() > 0, qPrintable(key));
    QThread::msleep(2700); // past the lapse and its quarter
    for (const QString &key : all_keys(*redis))
        QVERIFY2(outlives_its_mailbox(key), qPrintable(key));
}

void test_stores::small_files_counted_as_redis_holds_them_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("size");
    QTest::newRow("mails of 50 files of 1 byte") << 50 << 1;
    // Just past one of the allocator's size classes: held in a quarter more.
    QTest::newRow("mails of 4 files of 4 KiB and a byte") << 4 << 4097;
}

// Mail after mail into one mailbox: what Redis holds for it, every key it costs, stays within the
// bytes the mailbox may count, whatever the files' sizes.
void test_stores::small_files_counted_as_redis_holds_them()
{
    QFETCH(int, files);
    QFETCH(int, size);
    store_limits limits;
    limits.mailbox_bytes = 256 << 10;
    store_under_test s("redis", redis.get(), limits);
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted);
    for (int i = 0; i < 30; ++i)
        QCOMPARE(s.deliver({ "alice@lapse.test" },
                      with_files(std::size_t(files), std::size_t(size), std::size_t(i * files)))
                     .stored,
            size_t(1));
    QThread::msleep(200); // what a delivery writes after it is confirmed
    long long held = 0;
    for (const QString &key : all_keys(*redis))
        if (!key.startsWith("lapse:{total:") && !key.startsWith("lapse:{session:")
            && !key.startsWith("lapse:{client:") && !key.startsWith("lapse:{network:"))
            held += redis->cli({ "MEMORY", "USAGE", key, "SAMPLES", "0" }).toLongLong();
    QVERIFY2(
        held <= static_cast<long long>(limits.mailbox_bytes), qPrintable(QString::number(held)));
    QVERIFY(s.fetch("s1", "alice@lapse.test").second.size() >= 1);
}

// A fetch that renews a mailbox of many files asks Redis no more than one that renews a mailbox of
// one file.
void test_stores::renewal_costs_the_same_for_any_number_of_files()
{
    store_limits limits;
    limits.lapse = 120s;
    store_under_test s("redis", redis.get(), limits);
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s2", "bob"), mail_store::claim_result::granted);
    QCOMPARE(s.claim("s3", "carol"), mail_store::claim_result::granted);
    QCOMPARE(s.deliver({ "alice@lapse.test" }, with_files(1, 10)).stored, size_t(1));
    for (std::size_t i = 0; i < 3; ++i)
        QCOMPARE(
            s.deliver({ "bob@lapse.test" }, with_files(200, 10, 1 + i * 200)).stored, size_t(1));
    QCOMPARE(s.fetch("s1", "alice@lapse.test").second.size(), size_t(1));
    QCOMPARE(s.fetch("s2", "bob@lapse.test").second.size(), size_t(3));
    s.later += 40s; // past a quarter of the lapse: the next fetches renew
    s.fetch("s3", "carol@lapse.test"); // the first to ask for the renewing script loads it
    const QStringList one = commands_for(
        *redis, [&] { QCOMPARE(s.fetch("s1", "alice@lapse.test").second.size(), size_t(1)); });
    const QStringList many = commands_for(
        *redis, [&] { QCOMPARE(s.fetch("s2", "bob@lapse.test").second.size(), size_t(3)); });
    QVERIFY2(one.join('\n').contains("PEXPIRE"), qPrintable(one.join('\n'))); // renewed
    QVERIFY2(many.size() == one.size(), qPrintable(many.mid(0, 60).join('\n')));
}
