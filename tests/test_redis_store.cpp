// The Redis store against a real redis-server: the store's behaviour shared with the memory store,
// several service processes on one Redis, and Redis going away and coming back.
#include "log.h"
#include "memory_store.h"
#include "redis_store.h"
#include "support/https_peer.h"
#include "support/running_service.h"

#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include <QProcess>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Binding to port 0 makes the kernel choose an unused loopback port, which getsockname then reads
// back. The socket is closed before returning so that redis-server can bind the same number
// itself.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    // In and out: it must hold the buffer's size before the call, and `at` then carries the chosen
    // port in place of the 0.
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
    ::close(fd);
    return ntohs(at.sin_port);
}

// A redis-server of the test's own, without persistence, on a port that stays its across restarts.
struct redis_server
{
    // Initialised before the constructor body runs start(), and const, so url() stays valid for a
    // store across stop() and start().
    const int port = free_port();
    QProcess process;

    redis_server() { start(); }
    ~redis_server() { stop(); }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }
    // Blocks for up to five seconds and returns trimmed standard output only. When nothing listens
    // on the port the result is not "PONG", which is what start() relies on.
    QString cli(const QStringList &args)
    {
        QProcess c;
        c.start("redis-cli", QStringList { "-p", QString::number(port) } + args);
        c.waitForFinished(5000);
        return QString::fromUtf8(c.readAllStandardOutput()).trimmed();
    }
    void start()
    {
        // The empty --save turns snapshots off and --appendonly no turns the log off, so a
        // restarted server comes back with no keys.
        process.start("redis-server",
            { "--port", QString::number(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                "no" });
        // The process being started does not mean that it accepts connections yet, so it is pinged
        // up to 100 times, 50 ms apart.
        for (int i = 0; i < 100 && cli({ "PING" }) != "PONG"; ++i)
            QThread::msleep(50);
    }
    void stop()
    {
        // Waiting for the exit frees the port before a following start() binds it again.
        process.terminate();
        process.waitForFinished(5000);
    }
};

// One store of either kind, with a clock the test moves on.
struct store_under_test
{
    // Declaration order matters here: the thread calls context.run() as soon as it is constructed,
    // so the context and the guard that keeps run() from returning for lack of work must already
    // exist.
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work
        = boost::asio::make_work_guard(context);
    std::thread loop { [this] { context.run(); } };
    // Both clocks read this through `this`. Tests change it between calls, which block until they
    // are answered.
    std::chrono::seconds later { 0 };
    std::unique_ptr<mail_store> store;

    store_under_test(const QString &kind, redis_server &redis, store_limits limits)
    {
        if (kind == "memory") {
            // The base is captured once, so this store's time moves only with `later`, not with
            // the real time a test takes.
            const auto start = std::chrono::steady_clock::now();
            store = std::make_unique<memory_store>(
                "lapse.test", limits, [this, start] { return start + later; });
            return;
        }
        // All tests and rows share one server, so names claimed by an earlier one would otherwise
        // still be taken here.
        redis.cli({ "FLUSHALL" });
        store = std::make_unique<redis_store>(
            context, "lapse.test", limits, parse_redis_url(redis.url()), [this] { return later; });
    }
    // The store goes first, while the loop still runs. Dropping the guard then lets run() return;
    // joining before that would wait forever.
    ~store_under_test()
    {
        store.reset();
        work.reset();
        loop.join();
    }

    // Turns the callback into a blocking call. Capturing the promise by reference works because
    // get() holds this frame until the answer arrives; the callback must come once, as a second
    // set_value would throw.
    mail_store::claim claim(const std::string &session, const std::string &name,
        const client_info &client = { "192.0.2.1", false })
    {
        std::promise<mail_store::claim> got;
        store->apply(session, name, client,
            [&](mail_store::claim c, const std::string &) { got.set_value(c); });
        return got.get_future().get();
    }
    std::pair<mail_store::read, std::vector<mail_ptr>> fetch(
        const std::string &session, const std::string &address)
    {
        std::promise<std::pair<mail_store::read, std::vector<mail_ptr>>> got;
        store->fetch(session, address, [&](mail_store::read r, std::vector<mail_ptr> m) {
            got.set_value({ r, std::move(m) });
        });
        return got.get_future().get();
    }
    mail_store::delivery deliver(const std::vector<std::string> &to, const stored_mail &mail)
    {
        std::promise<mail_store::delivery> got;
        store->deliver(to, std::make_shared<stored_mail>(mail),
            [&](mail_store::delivery d) { got.set_value(d); });
        return got.get_future().get();
    }
    bool live(const std::string &address)
    {
        std::promise<bool> got;
        store->accepts(address,
            [&](mail_store::recipient r) { got.set_value(r == mail_store::recipient::live); });
        return got.get_future().get();
    }
};
} // namespace

class test_redis_store : public QObject
{
    Q_OBJECT
    std::unique_ptr<redis_server> redis;

private slots:
    void initTestCase() { redis = std::make_unique<redis_server>(); }
    void cleanupTestCase() { redis.reset(); }
    void store_kinds_data();
    void store_lapses_and_bounds_data() { store_kinds_data(); }
    void store_lapses_and_bounds();
    void store_limits_per_claimer_data() { store_kinds_data(); }
    void store_limits_per_claimer();
    void store_byte_limits_data() { store_kinds_data(); }
    void store_byte_limits();
};

// Shared by the other data functions, so each test runs once per store and both must give the same
// answers.
void test_redis_store::store_kinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("memory") << "memory";
    QTest::newRow("redis") << "redis";
}

void test_redis_store::store_lapses_and_bounds()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.lapse = 120s;
    limits.max_mailboxes = 3;
    limits.max_mails = 3;
    store_under_test s(kind, *redis, limits);
    QCOMPARE(s.claim("s1", "Alice"), mail_store::claim::granted);
    QCOMPARE(s.claim("s2", "alice"), mail_store::claim::taken);
    QCOMPARE(s.claim("s2", "bob"), mail_store::claim::granted);
    QCOMPARE(s.claim("s3", "carol"), mail_store::claim::granted);
    QCOMPARE(s.claim("s4", "dave"), mail_store::claim::full);

    // Times 0 to 4 go into a mailbox of three, so 2, 3 and 4 remain. The upper-case recipient must
    // reach the mailbox claimed as "Alice".
    for (int i = 0; i < 5; ++i)
        QCOMPARE(s.deliver({ "ALICE@lapse.test" }, { std::to_string(i), {}, {}, {}, i }).stored,
            size_t(1));
    QCOMPARE(s.claim("s1", "alice"), mail_store::claim::granted); // keeps its mails
    auto [read, mails] = s.fetch("s1", "alice@lapse.test");
    QCOMPARE(read, mail_store::read::mails);
    QCOMPARE(mails.size(), size_t(3));
    QCOMPARE(*mails.front()->subject, std::string("2")); // the oldest went first
    QCOMPARE(mails.front()->time, std::int64_t(2));
    QVERIFY(!mails.front()->body);
    QCOMPARE(s.fetch("s2", "alice@lapse.test").first, mail_store::read::not_yours);

    // At 100 s this fetch moves alice's lapse from 120 s to 220 s.
    s.later += 100s;
    QCOMPARE(s.fetch("s1", "alice@lapse.test").first, mail_store::read::mails); // renewed
    s.later += 30s; // bob and carol: 130 s without a fetch; alice: 30 s
    QVERIFY(!s.live("bob@lapse.test"));
    QCOMPARE(s.claim("s3", "bob"), mail_store::claim::granted); // free again

    // A session whose address lapsed gets it back, empty, on its next fetch; bob's was claimed
    // by another session meanwhile and stays theirs.
    s.later += 121s;
    // The clock is at 251 s: alice was due at 220 s, and bob, claimed by s3 at 130 s, at 250 s.
    // Mail for a lapsed address is counted as lapsed, not stored.
    QCOMPARE(s.deliver({ "alice@lapse.test" }, {}).lapsed, size_t(1));
    std::tie(read, mails) = s.fetch("s1", "alice@lapse.test");
    QCOMPARE(read, mail_store::read::mails);
    QVERIFY(mails.empty());
    QCOMPARE(s.claim("s9", "alice"), mail_store::claim::taken);
    // The last holder of bob is s3, so s2 has no claim to get back. Once s4 holds the name, the
    // same fetch answers not_yours instead.
    QCOMPARE(s.fetch("s2", "bob@lapse.test").first, mail_store::read::unknown); // lapsed too
    QCOMPARE(s.claim("s4", "bob"), mail_store::claim::granted);
    QCOMPARE(s.fetch("s2", "bob@lapse.test").first, mail_store::read::not_yours);
    s.later += 25h; // a lapsed address's last holder is kept a day
    QCOMPARE(s.fetch("s1", "alice@lapse.test").first, mail_store::read::unknown);
}

void test_redis_store::store_limits_per_claimer()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.session_mailboxes = 2;
    limits.address_mailboxes = 3;
    store_under_test s(kind, *redis, limits);
    const client_info far { "192.0.2.7", false }, near { "127.0.0.1", true };
    QCOMPARE(s.claim("s1", "a", far), mail_store::claim::granted);
    QCOMPARE(s.claim("s1", "b", far), mail_store::claim::granted);
    QCOMPARE(s.claim("s1", "a", far), mail_store::claim::granted); // already its own
    QCOMPARE(s.claim("s1", "c", far), mail_store::claim::session_full);
    QCOMPARE(s.claim("s2", "c", far), mail_store::claim::granted);
    // s2 holds only one of its two mailboxes, so the refusal comes from the address, which already
    // has a, b and c. The refused name stays free for the next claim.
    QCOMPARE(s.claim("s2", "d", far), mail_store::claim::address_full);
    QCOMPARE(s.claim("s3", "d", { "192.0.2.8", false }), mail_store::claim::granted);
    for (const char *name : { "e", "f" }) // our own networks are not counted per address
        QCOMPARE(s.claim(std::string("own-") + name, name, near), mail_store::claim::granted);
}

void test_redis_store::store_byte_limits()
{
    QFETCH(QString, kind);
    store_limits limits;
    limits.mailbox_bytes = 3000;
    limits.store_bytes = 4500;
    store_under_test s(kind, *redis, limits);
    s.claim("s1", "a");
    s.claim("s2", "b");
    const auto mail = [](char c) {
        return stored_mail { std::string(1, c), std::string(900, c), {}, {}, 0 };
    };
    // Three mails take about 2895 of the mailbox's 3000 bytes; a fourth would make 3860.
    for (char c : { '1', '2', '3', '4' }) // ~965 bytes each: the fourth pushes out the first
        QCOMPARE(s.deliver({ "a@lapse.test" }, mail(c)).stored, size_t(1));
    const auto kept = s.fetch("s1", "a@lapse.test").second;
    QCOMPARE(kept.size(), size_t(3));
    QCOMPARE(*kept.front()->subject, std::string("2"));
    // This body alone exceeds the mailbox limit, so dropping older mails could not make room and
    // the mail is refused.
    QCOMPARE(s.deliver({ "b@lapse.test" }, { {}, std::string(3100, 'x'), {}, {}, 0 }).too_large,
        size_t(1));
    QCOMPARE(s.deliver({ "b@lapse.test" }, mail('5')).stored, size_t(1));
    // The mailbox itself would hold only about 1930 bytes, so the store-wide limit decides. It
    // refuses the new mail rather than dropping a stored one, which the last fetch confirms.
    QCOMPARE(s.deliver({ "b@lapse.test" }, mail('6')).full, size_t(1)); // 4825 of 4500 in all
    QCOMPARE(s.fetch("s2", "b@lapse.test").second.size(), size_t(1));
}

QTEST_MAIN(test_redis_store)
#include "test_redis_store.moc"
