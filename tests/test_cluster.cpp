// The Redis store on a Redis Cluster of three masters with a replica each: service processes that
// each know one node, mailboxes spread over the masters, slots moved by hand and by redis-cli while
// mail flows, a replica stopped, and a master lost and replaced by its replica with no mail lost.
#include "store/redis_link.h"
#include "store/redis_router.h"
#include "store/redis_slots.h"
#include "store/redis_store.h"
#include "support/loopback.h"
#include "support/redis_servers.h"
#include "support/service_calls.h"

#include <boost/asio/executor_work_guard.hpp>

#include <QProcess>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
using moment = std::chrono::steady_clock::time_point;

std::string box_key(const std::string &address)
{
    return "lapse:{" + address + "}:box";
}

// Mail sent to some addresses, one after another, until stopped: each mail's subject, and the
// code and time of its last reply.
struct mail_flow
{
    struct sent
    {
        std::string to, subject;
        int code;
        moment at;
    };
    std::mutex lock;
    std::vector<sent> log;
    std::atomic<bool> stop { false };
    std::thread sender;

    mail_flow(int smtp_port, std::vector<std::string> to)
        : sender([this, smtp_port, to] {
              for (unsigned i = 0; !stop; ++i) {
                  const std::string address = to[i % to.size()], subject = "m" + std::to_string(i);
                  const int code = send_mail(smtp_port, address, subject);
                  {
                      const std::lock_guard<std::mutex> hold(lock);
                      log.push_back({ address, subject, code, std::chrono::steady_clock::now() });
                  }
                  std::this_thread::sleep_for(5ms);
              }
          })
    {
    }
    ~mail_flow() { end(); }
    void end()
    {
        stop = true;
        if (sender.joinable())
            sender.join();
    }
    // Whether a mail sent after `since` to one of `to` was answered `code`.
    bool answered(int code, moment since, const std::set<std::string> &to)
    {
        const std::lock_guard<std::mutex> hold(lock);
        for (const sent &s : log)
            if (s.at > since && s.code == code && to.count(s.to))
                return true;
        return false;
    }
};

// Polls for up to `limit`; whether the condition came.
template<class F> bool within(std::chrono::seconds limit, F condition)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// The subjects of the mails a mailbox serves; nullopt when the fetch did not succeed.
std::optional<std::set<std::string>> subjects(
    running_service &s, const std::string &address, std::string &cookie)
{
    const json got = api(s, "/api/email_get", "email=" + address, cookie);
    if (msg(got) != QStringLiteral("获取邮件成功"))
        return std::nullopt;
    std::set<std::string> all;
    for (const json &mail : got["data"])
        all.insert(mail.value("subject", ""));
    return all;
}

// A mail with a file to each of `to` at once, by curl's SMTP client; whether it was taken.
bool send_with_file(int smtp_port, const std::vector<std::string> &to)
{
    QTemporaryFile file;
    if (!file.open())
        return false;
    // Each a message of its own: the same bytes again to a mailbox would be a retry, kept once.
    static int sent = 0;
    file.write(QString("Message-ID: <%1@example.com>\r\n").arg(++sent).toUtf8());
    file.write("Subject: a file\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
               "--b\r\nContent-Type: application/pdf\r\n"
               "Content-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF-1.4\r\n--b--\r\n");
    file.close();
    QStringList args { "-s", QString("smtp://127.0.0.1:%1").arg(smtp_port), "--mail-from",
        "a@example.com", "--upload-file", file.fileName() };
    for (const std::string &address : to)
        args << "--mail-rcpt" << QString::fromStdString(address);
    return QProcess::execute("curl", args) == 0;
}

// The bytes of each file that a mailbox's mails link to, downloaded as the program does.
std::vector<std::string> files_of(
    running_service &s, const std::string &address, std::string &cookie)
{
    std::vector<std::string> files;
    const json got = api(s, "/api/email_get", "email=" + address, cookie);
    const QRegularExpression link("<a href=\"(/attachment/[^\"]*)\">");
    for (const json &mail : got.value("data", json::array()))
        for (auto found = link.globalMatch(QString::fromStdString(mail.value("body", "")));
             found.hasNext();) {
            QProcess curl;
            curl.start("curl",
                { "-sS", "--fail", "--cacert", QString::fromStdString(cert_path("ca.pem")),
                    QString("https://127.0.0.1:%1%2")
                        .arg(s.service.api_port())
                        .arg(found.next().captured(1)) });
            curl.waitForFinished(10000);
            files.push_back(curl.readAllStandardOutput().toStdString());
        }
    return files;
}

} // namespace

class test_cluster : public QObject
{
    Q_OBJECT
    std::unique_ptr<redis_cluster> cluster;
    // Each mailbox's session, by address.
    std::map<std::string, std::string> cookies;

    // With a password, Redis's, in a file as an operator gives it.
    std::unique_ptr<running_service> service(const std::string &store, const QString &password = {},
        std::size_t replicas = 0, const std::string &ca = {})
    {
        QTemporaryFile secret;
        if (!password.isEmpty() && secret.open())
            secret.write(password.toUtf8());
        secret.close();
        return std::make_unique<running_service>([&](companion_options &o) {
            o.store = store;
            if (!password.isEmpty())
                o.store_password_file = secret.fileName().toStdString();
            o.store_ca = ca;
            o.session_key = std::string(32, 'k');
            o.limits.max_mails = 10000; // every mail a test sends is kept
            o.limits.replicas = replicas;
        });
    }
    QString claim(running_service &s, const std::string &name)
    {
        const std::string body = "email_name=" + name + "&site=%40lapse.test";
        return msg(api(s, "/api/email_apply", body, cookies[name + "@lapse.test"]));
    }
    // Names whose mailboxes the master on `port` holds, `count` of them.
    std::vector<std::string> names_on(int port, const std::string &prefix, std::size_t count)
    {
        const std::vector<cluster_member> all = cluster->members();
        return names_where(prefix, count, [&](unsigned slot) {
            for (const cluster_member &m : all)
                for (const auto &[first, last] : m.ranges)
                    if (m.port == port && m.master && !m.failed && first <= int(slot)
                        && int(slot) <= last)
                        return true;
            return false;
        });
    }
    // A string of `prefix` and digits whose key, as `key_of` makes it, the master on `port` holds.
    template<class F> std::string held_by(int port, const std::string &prefix, F key_of)
    {
        const std::vector<cluster_member> all = cluster->members();
        for (int i = 0; i < 100000; ++i) {
            const std::string made = prefix + std::to_string(i);
            const unsigned slot = redis_key_slot(key_of(made));
            for (const cluster_member &m : all)
                for (const auto &[first, last] : m.ranges)
                    if (m.port == port && m.master && first <= int(slot) && int(slot) <= last)
                        return made;
        }
        return {};
    }
    template<class F>
    static std::vector<std::string> names_where(
        const std::string &prefix, std::size_t count, F wanted)
    {
        std::vector<std::string> found;
        for (int i = 0; found.size() < count && i < 100000; ++i) {
            const std::string name = prefix + std::to_string(i);
            if (wanted(redis_key_slot(box_key(name + "@lapse.test"))))
                found.push_back(name);
        }
        return found;
    }
    // Whether every replica has caught up with its master, within ten seconds: a Cluster just
    // made, or a node just back, may still be copying.
    bool replicas_in_sync()
    {
        for (const cluster_member &m : cluster->members())
            if (!m.master && !within(10s, [&] {
                    return cluster->by_port(m.port)
                        .cli({ "INFO", "replication" })
                        .contains("master_link_status:up");
                }))
                return false;
        return true;
    }
    // The replica that copies the master on `port`.
    cluster_member replica_of(int port)
    {
        const QString id = cluster->member(port).id;
        for (const cluster_member &m : cluster->members())
            if (m.master_id == id)
                return m;
        return {};
    }
    // What went missing, once the mailboxes have been served for up to `limit`: a mailbox that
    // was not served, or a mail that the flow saw answered 250 and the mailbox does not hold.
    std::string lost_mail(running_service &s, const std::vector<std::string> &addresses,
        const mail_flow &flow, std::chrono::seconds limit = 10s)
    {
        for (const std::string &address : addresses) {
            std::optional<std::set<std::string>> kept;
            if (!within(limit, [&] { return (kept = subjects(s, address, cookies[address])); }))
                return address + " not served";
            for (const mail_flow::sent &m : flow.log)
                if (m.to == address && m.code == 250 && !kept->count(m.subject))
                    return m.subject + " to " + address + " answered 250 and lost";
        }
        return {};
    }
    std::vector<int> master_ports()
    {
        std::vector<int> ports;
        for (const cluster_member &m : cluster->members())
            if (m.master && !m.failed)
                ports.push_back(m.port);
        return ports;
    }
    // Whether the Cluster has settled, within half a minute: the same masters past the time a
    // failover's election takes (a few node timeouts of 1 s), every node whole, every replica in
    // step. A node stopped long enough to be marked failed may still be replaced once it goes on.
    bool settled()
    {
        for (int tries = 0; tries < 10; ++tries) {
            const std::vector<int> before = master_ports();
            QThread::msleep(3000);
            bool whole = true;
            for (const auto &node : cluster->nodes)
                whole = whole && node->wait_for_cluster();
            if (whole && master_ports() == before && replicas_in_sync())
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        cluster = std::make_unique<redis_cluster>();
        QVERIFY2(cluster->ready, "the Cluster did not come up");
        // Whole before its replicas are known as such everywhere: a node may still list one
        // as a master of no slots a moment after the Cluster is made.
        QVERIFY(within(10s, [&] { return master_ports().size() == 3; }));
    }
    void cleanupTestCase() { cluster.reset(); }
    void seed_lists_parse_data();
    void seed_lists_parse();
    void mailboxes_spread_over_masters_data();
    void mailboxes_spread_over_masters();
    void slot_moved_while_mail_flows();
    void slots_resharded_while_mail_flows();
    void replica_stopped_holds_back_250();
    void counts_master_lost_refuses_only_its_mailboxes();
    void master_lost_and_replaced_data();
    void master_lost_and_replaced();
    void mailboxes_lapse_to_nothing_on_every_node();
    void node_that_left_is_dropped();
};

void test_cluster::seed_lists_parse_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("nodes"); // "host port" each, ';' between; empty: refused
    QTest::addColumn<int>("db");
    QTest::newRow("one") << "redis://h1:7000"
                         << "h1 7000" << 0;
    QTest::newRow("three") << "redis://h1:7000,10.0.0.2:7001,[::1]:7002"
                           << "h1 7000;10.0.0.2 7001;::1 7002" << 0;
    QTest::newRow("database after the list") << "rediss://h1:1,h2:2/3"
                                             << "h1 1;h2 2" << 3;
    QTest::newRow("empty entry") << "redis://h1:7000,,h2:7001"
                                 << "" << 0;
    QTest::newRow("trailing comma") << "redis://h1:7000,"
                                    << "" << 0;
    QTest::newRow("database inside the list") << "redis://h1:7000/1,h2:7001"
                                              << "" << 0;
    QTest::newRow("no port") << "redis://h1:7000,h2"
                             << "" << 0;
}

void test_cluster::seed_lists_parse()
{
    QFETCH(QString, url);
    QFETCH(QString, nodes);
    QFETCH(int, db);
    try {
        const redis_endpoint e = parse_redis_url(url.toStdString());
        QStringList got { QString::fromStdString(e.host + " " + e.port) };
        for (const auto &[host, port] : e.other_seeds)
            got << QString::fromStdString(host + " " + port);
        QCOMPARE(got.join(';'), nodes);
        QCOMPARE(e.db, db);
        QCOMPARE(e.tls, url.startsWith("rediss"));
    } catch (const std::runtime_error &) {
        QVERIFY2(nodes.isEmpty(), "a good list was refused");
    }
}

void test_cluster::mailboxes_spread_over_masters_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("tls");
    QTest::newRow("no password") << QString() << false;
    QTest::newRow("a password on every node") << "pass word" << false;
    // The nodes name each other by address; the certificate holds the address.
    QTest::newRow("TLS to every node and between them") << QString() << true;
}

// Two processes, each given one node (the second a dead port first): mail claimed through one,
// fed through the other, served by both, and every mailbox in its own master's keys; every
// connection sends without delay, and with a password each node is opened with it.
void test_cluster::mailboxes_spread_over_masters()
{
    QFETCH(QString, password);
    QFETCH(bool, tls);
    std::unique_ptr<redis_cluster> own;
    std::string ca;
    if (!password.isEmpty() || tls) {
        std::optional<redis_tls> certificates;
        if (tls) {
            ca = cert_path("ca.pem");
            certificates = redis_tls { QString::fromStdString(cert_path("node.pem")),
                QString::fromStdString(cert_path("node.key")), QString::fromStdString(ca) };
        }
        own = std::make_unique<redis_cluster>(password, certificates);
        QVERIFY2(own->ready, "the Cluster of this row did not come up");
    }
    redis_cluster &c = own ? *own : *cluster;
    cookies.clear();
    const auto first = service(c.nodes[0]->url(), password, 0, ca);
    const auto second = service(std::string(tls ? "rediss" : "redis") + "://127.0.0.1:"
            + std::to_string(free_node_port()) + ",127.0.0.1:" + std::to_string(c.nodes[4]->port),
        password, 0, ca);
    std::set<int> masters;
    // Names that differ in more than a digit: CRC16 puts "spread0" to "spread23" on two masters.
    for (const std::string name : { "alice", "bob", "carol", "dave", "erin", "frank", "grace",
             "heidi", "ivan", "judy", "mallory", "niaj", "olivia", "peggy", "rupert", "sybil",
             "trent", "victor", "walter", "xavier", "yvonne", "zoe", "quentin", "uma" }) {
        const std::string address = name + "@lapse.test";
        QCOMPARE(claim(*first, name), QStringLiteral("申请成功"));
        QCOMPARE(send_mail(second->service.smtp_port(), address, "hello " + name), 250);
        for (running_service *s : { first.get(), second.get() })
            QCOMPARE(subjects(*s, address, cookies[address]),
                std::optional(std::set<std::string> { "hello " + name }));
        const QString key = QString::fromStdString(box_key(address));
        QCOMPARE(int(redis_key_slot(key.toStdString())), c.slot_of(key)); // the router's rule
        const int master = c.master_of(c.slot_of(key));
        QCOMPARE(c.by_port(master).cli({ "EXISTS", key }), QStringLiteral("1"));
        masters.insert(master);
    }
    QCOMPARE(masters.size(), std::size_t(3));
    QSet<int> ports;
    for (const auto &n : c.nodes)
        ports.insert(n->port);
    std::set<int> reached;
    for (const auto &[port, without_delay] : connections_to(ports)) {
        QVERIFY2(without_delay, "a link to a Cluster node without TCP_NODELAY");
        reached.insert(port);
    }
    QVERIFY(std::includes(reached.begin(), reached.end(), masters.begin(), masters.end()));
}

// A mailbox's slot moved by hand, a step at a time, while mail flows to it: before its keys move,
// while some have moved (TRYAGAIN), while all are on the new master but the slot is not yet its
// (ASK), and after (MOVED).
void test_cluster::slot_moved_while_mail_flows()
{
    const auto first = service(cluster->nodes[1]->url()),
               second = service(cluster->nodes[2]->url());
    const int from = master_ports()[0], to = master_ports()[1];
    const std::string name = names_on(from, "moving", 1).at(0), address = name + "@lapse.test";
    QCOMPARE(claim(*first, name), QStringLiteral("申请成功"));
    const QString slot
        = QString::number(cluster->slot_of(QString::fromStdString(box_key(address))));
    redis_server &source = cluster->by_port(from), &target = cluster->by_port(to);
    const QString source_id = cluster->member(from).id, target_id = cluster->member(to).id;

    mail_flow flow(second->service.smtp_port(), { address });
    const auto served = [&] { return subjects(*first, address, cookies[address]).has_value(); };
    QCOMPARE(
        target.cli({ "CLUSTER", "SETSLOT", slot, "IMPORTING", source_id }), QStringLiteral("OK"));
    QCOMPARE(
        source.cli({ "CLUSTER", "SETSLOT", slot, "MIGRATING", target_id }), QStringLiteral("OK"));
    QThread::msleep(300);
    QVERIFY(served());
    const auto migrate = [&](const QStringList &keys) {
        return source.cli(
            QStringList { "MIGRATE", "127.0.0.1", QString::number(to), "", "0", "5000", "KEYS" }
            + keys);
    };
    QStringList keys = source.cli({ "CLUSTER", "GETKEYSINSLOT", slot, "100" }).split('\n');
    const QString box = QString::fromStdString(box_key(address));
    QVERIFY(keys.removeAll(box) == 1);
    QCOMPARE(migrate({ box }), QStringLiteral("OK"));
    QThread::msleep(200); // a script on the mailbox's keys, some moved, some not: TRYAGAIN
    QCOMPARE(migrate(keys), QStringLiteral("OK"));
    QThread::msleep(300);
    QVERIFY(served()); // through ASK
    // Each master told in turn, in any order, so that for a moment they disagree.
    for (const int port : master_ports())
        cluster->by_port(port).cli({ "CLUSTER", "SETSLOT", slot, "NODE", target_id });
    QThread::msleep(500);
    flow.end();

    QVERIFY(within(10s, [&] { return cluster->master_of(slot.toInt()) == to; }));
    QCOMPARE(
        target.cli({ "EXISTS", QString::fromStdString(box_key(address)) }), QStringLiteral("1"));
    for (const mail_flow::sent &s : flow.log)
        QVERIFY2(s.code == 250, (s.subject + " answered " + std::to_string(s.code)).c_str());
    const std::size_t stored = flow.log.size();
    QVERIFY(stored > 10);
    const std::string lost = lost_mail(*first, { address }, flow);
    QVERIFY2(lost.empty(), lost.c_str());
    // Each step was seen: the old master answered the calls in each way.
    const QString errors = source.cli({ "INFO", "errorstats" });
    for (const char *redirection : { "errorstat_TRYAGAIN:", "errorstat_ASK:", "errorstat_MOVED:" })
        QVERIFY2(errors.contains(redirection), qPrintable(errors));
    qInfo("slot moved: %zu mails, each answered 250 and served", stored);
}

// Slots moved as an operator moves them, with redis-cli --cluster reshard, while mail flows to
// mailboxes in them and on the other masters: every mail answered 250 and served afterwards, the
// moved mailboxes from their new master.
void test_cluster::slots_resharded_while_mail_flows()
{
    const auto first = service(cluster->nodes[0]->url()),
               second = service(cluster->nodes[1]->url());
    const std::vector<int> ports = master_ports();
    const int from = ports[1], to = ports[2];
    const cluster_member source = cluster->member(from), target = cluster->member(to);
    // redis-cli takes the source's lowest slots, over as many of its ranges as it takes (an
    // earlier test may have moved one slot out of the middle of a range).
    constexpr int moved = 300;
    std::set<unsigned> taken;
    auto ranges = source.ranges;
    std::sort(ranges.begin(), ranges.end());
    for (const auto &[low, high] : ranges)
        for (int slot = low; slot <= high && taken.size() < moved; ++slot)
            taken.insert(unsigned(slot));
    const std::vector<std::string> moving
        = names_where("reshard", 3, [&](unsigned slot) { return taken.count(slot) > 0; });
    QCOMPARE(moving.size(), std::size_t(3));
    std::vector<std::string> all;
    for (const std::string &name : moving)
        all.push_back(name + "@lapse.test");
    for (const int port : ports)
        all.push_back(names_on(port, "staying", 1).at(0) + "@lapse.test");
    for (const std::string &address : all)
        QCOMPARE(claim(*first, address.substr(0, address.find('@'))), QStringLiteral("申请成功"));

    mail_flow flow(second->service.smtp_port(), all);
    QThread::msleep(300);
    QProcess reshard;
    reshard.start("redis-cli",
        { "--cluster", "reshard", QString("127.0.0.1:%1").arg(from), "--cluster-from", source.id,
            "--cluster-to", target.id, "--cluster-slots", QString::number(moved),
            "--cluster-yes" });
    QVERIFY(reshard.waitForFinished(60000));
    QVERIFY2(reshard.exitCode() == 0, reshard.readAllStandardError().constData());
    QThread::msleep(500);
    flow.end();

    for (const std::string &name : moving) {
        const QString key = QString::fromStdString(box_key(name + "@lapse.test"));
        QVERIFY(within(10s, [&] { return cluster->master_of(cluster->slot_of(key)) == to; }));
        QCOMPARE(cluster->by_port(to).cli({ "EXISTS", key }), QStringLiteral("1"));
    }
    for (const mail_flow::sent &m : flow.log)
        QVERIFY2(m.code == 250,
            (m.subject + " to " + m.to + " answered " + std::to_string(m.code)).c_str());
    const std::size_t stored = flow.log.size();
    QVERIFY(stored > 10);
    const std::string lost = lost_mail(*first, all, flow);
    QVERIFY2(lost.empty(), lost.c_str());
    qInfo("resharded %d slots: %zu mails, each answered 250 and served", moved, stored);
}

// A store of its own on one loop, for claims from any client the test names.
struct store_on_cluster
{
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work
        = boost::asio::make_work_guard(context);
    std::thread loop { [this] { context.run(); } };
    std::unique_ptr<redis_store> store;

    store_on_cluster(const std::string &url, store_limits limits)
        : store(std::make_unique<redis_store>(std::vector<boost::asio::io_context *> { &context },
            "lapse.test", limits, parse_redis_url(url)))
    {
    }
    ~store_on_cluster()
    {
        store.reset();
        work.reset();
        loop.join();
    }
    mail_store::claim_result claim(
        const std::string &session, const std::string &name, const client_info &client)
    {
        std::promise<mail_store::claim_result> got;
        store->claim(session, name, client,
            [&](mail_store::claim_result c, const std::string &) { got.set_value(c); });
        return got.get_future().get();
    }
};

// A master and its replica stopped (no failover) while it holds a session's, a client address's
// and its network's counts: claims of mailboxes on the other masters are decided all the same,
// by counts the process keeps meanwhile, within the same limits; only the lost master's own
// mailboxes are refused, and what they counted is given back.
void test_cluster::counts_master_lost_refuses_only_its_mailboxes()
{
    QVERIFY(replicas_in_sync());
    const std::vector<int> ports = master_ports();
    const int lost = ports[0];
    const auto key = [](const char *kind) {
        return [kind](const std::string &made) {
            return "lapse:{" + std::string(kind) + ":" + made + "}:boxes";
        };
    };
    const std::string session = held_by(lost, "cut-", key("session"));
    const std::string network = held_by(lost, "203.0.", [&](const std::string &made) {
        return key("network")(made + ".0/24");
    }) + ".0/24";
    const std::string prefix = network.substr(0, network.size() - 4);
    const std::string host = held_by(lost, prefix + "1", key("client"));
    QVERIFY(!session.empty() && !host.empty());
    const client_info far { host, false, network };
    std::vector<std::string> healthy = names_on(ports[1], "kept", 2);
    healthy.push_back(names_on(ports[2], "kept", 1).at(0));
    const std::string on_lost = names_on(lost, "kept", 1).at(0);

    store_limits limits;
    limits.address_mailboxes = 2;
    store_on_cluster s(cluster->nodes[1]->url(), limits);
    QCOMPARE(s.claim("before", names_on(ports[1], "warm", 1).at(0), far),
        mail_store::claim_result::granted);
    const auto pid
        = [&](int port) { return static_cast<pid_t>(cluster->by_port(port).process.processId()); };
    const pid_t master = pid(lost), replica = pid(replica_of(lost).port);
    const std::shared_ptr<void> resume(nullptr, [=](void *) {
        ::kill(replica, SIGCONT);
        ::kill(master, SIGCONT);
    });
    ::kill(replica, SIGSTOP);
    ::kill(master, SIGSTOP);
    using result = mail_store::claim_result;
    const std::pair<std::string, result> claims[] = {
        { healthy[0], result::granted },
        { on_lost, result::unavailable }, // its own mailbox, and its places given back
        { healthy[0], result::granted }, // the session's own, claimed again
        { healthy[1], result::granted },
        { healthy[2], result::address_full }, // the client's two, counted in the process
    };
    for (const auto &[name, expected] : claims)
        QVERIFY2(s.claim(session, name, far) == expected, name.c_str());
    ::kill(replica, SIGCONT);
    ::kill(master, SIGCONT);
    // Once the master answers again, its own mailboxes are claimed again.
    const client_info elsewhere { "198.51.100.9", false, "198.51.100.0/24" };
    QVERIFY(within(20s, [&] { return s.claim("after", on_lost, elsewhere) == result::granted; }));
    // The others marked the master failed while it was stopped: its replica may take over now
    // that both go on, which the next test must not meet half done.
    QVERIFY(settled());
}

// With --store-replicas 1, a master's replica stopped (SIGSTOP) while mail flows to every master:
// that master's mail is answered 451 and its claims unavailable until the replica goes on, the
// other masters' mail 250 throughout, and every mail answered 250 is served afterwards.
void test_cluster::replica_stopped_holds_back_250()
{
    QVERIFY(replicas_in_sync());
    const auto s = service(cluster->nodes[0]->url(), {}, 1);
    const std::vector<int> ports = master_ports();
    const int master = ports[1];
    std::vector<std::string> all;
    std::set<std::string> on_master, elsewhere;
    for (const int port : ports)
        for (const std::string &name : names_on(port, "wait", 2)) {
            QCOMPARE(claim(*s, name), QStringLiteral("申请成功"));
            all.push_back(name + "@lapse.test");
            (port == master ? on_master : elsewhere).insert(all.back());
        }
    const cluster_member replica = replica_of(master);
    QVERIFY(replica.port != 0);
    const auto pid = static_cast<pid_t>(cluster->by_port(replica.port).process.processId());
    // Goes on whatever this test finds, so that the Cluster stays whole for the next.
    const std::shared_ptr<void> resume(nullptr, [pid](void *) { ::kill(pid, SIGCONT); });

    mail_flow flow(s->service.smtp_port(), all);
    QVERIFY(within(30s, [&] { return flow.answered(250, {}, on_master); }));
    const moment stopped = std::chrono::steady_clock::now();
    ::kill(pid, SIGSTOP);
    QVERIFY(within(30s, [&] { return flow.answered(451, stopped, on_master); }));
    QVERIFY(within(30s, [&] { return flow.answered(250, stopped + 2s, elsewhere); }));
    const std::string late = names_on(master, "waitlate", 1).at(0);
    QCOMPARE(claim(*s, late), unavailable);
    const moment resumed = std::chrono::steady_clock::now();
    ::kill(pid, SIGCONT);
    QVERIFY(within(30s, [&] { return flow.answered(250, resumed, on_master); }));
    // The mailbox the refused claim opened is the session's: claimed again, it is granted.
    QCOMPARE(claim(*s, late), QStringLiteral("申请成功"));
    flow.end();

    std::size_t stored = 0, refused = 0;
    for (const mail_flow::sent &m : flow.log) {
        const std::string said = m.subject + " answered " + std::to_string(m.code);
        if (!on_master.count(m.to)) {
            QVERIFY2(m.code == 250, said.c_str());
        } else if (m.code != 250) {
            QVERIFY2(m.code == 451, said.c_str());
            ++refused;
        } else {
            // Answered once its replica had it: not while the replica was stopped, past the
            // mails under way when it stopped (a WAIT's second, and some).
            QVERIFY2(m.at < stopped + 2s || m.at > resumed, said.c_str());
        }
        stored += m.code == 250;
    }
    QVERIFY(refused > 0);
    const std::string lost = lost_mail(*s, all, flow);
    QVERIFY2(lost.empty(), lost.c_str());
    qInfo("replica stopped: %zu mails answered 250, %zu answered 451", stored, refused);
}

void test_cluster::master_lost_and_replaced_data()
{
    QTest::addColumn<bool>("replica_stopped_first");
    QTest::newRow("master killed") << false;
    QTest::newRow("replica stopped, then its master killed") << true;
}

// With --store-replicas 1, a master killed (SIGKILL) while mail flows to every master, its replica
// in step or stopped (SIGSTOP) a moment before: its mailboxes are unavailable (SMTP 451, the API's
// unavailable message) until the replica has taken over and the lost node is back as the new
// master's replica, the others are served throughout, the service follows without a restart, and
// no mail answered 250 is lost. The Cluster is whole again afterwards.
void test_cluster::master_lost_and_replaced()
{
    QFETCH(bool, replica_stopped_first);
    QVERIFY(replicas_in_sync());
    const auto first = service(cluster->nodes[3]->url(), {}, 1),
               second = service(cluster->nodes[5]->url(), {}, 1);
    std::vector<std::string> all;
    std::set<std::string> on_victim, elsewhere;
    const std::vector<int> ports = master_ports();
    const int victim = ports[0];
    const std::string prefix = replica_stopped_first ? "stopfail" : "fail";
    for (const int port : ports)
        for (const std::string &name : names_on(port, prefix, 2)) {
            QCOMPARE(claim(*first, name), QStringLiteral("申请成功"));
            all.push_back(name + "@lapse.test");
            (port == victim ? on_victim : elsewhere).insert(all.back());
        }
    const cluster_member replica = replica_of(victim);
    QVERIFY(replica.port != 0);
    redis_server &promoted = cluster->by_port(replica.port), &lost = cluster->by_port(victim);
    const auto replica_pid = static_cast<pid_t>(promoted.process.processId());
    const std::shared_ptr<void> resume(
        nullptr, [replica_pid](void *) { ::kill(replica_pid, SIGCONT); });

    mail_flow flow(second->service.smtp_port(), all);
    QVERIFY(within(30s, [&] { return flow.answered(250, {}, on_victim); }));
    if (replica_stopped_first) {
        const moment stopped = std::chrono::steady_clock::now();
        ::kill(replica_pid, SIGSTOP);
        QVERIFY(within(30s, [&] { return flow.answered(451, stopped, on_victim); }));
    }
    const moment killed = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(lost.process.processId()), SIGKILL);
    lost.process.waitForFinished(5000);
    const std::string victim_box = *on_victim.begin();
    QCOMPARE(msg(api(*first, "/api/email_get", "email=" + victim_box, cookies[victim_box])),
        unavailable);
    if (replica_stopped_first)
        ::kill(replica_pid, SIGCONT);

    QVERIFY(within(60s, [&] { return promoted.cli({ "ROLE" }).startsWith("master"); }));
    const double promoted_s
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    // The new master has no replica to confirm its writes until the lost node is back as one.
    const moment restarted = std::chrono::steady_clock::now();
    lost.start();
    QVERIFY(within(60s, [&] { return flow.answered(250, restarted, on_victim); }));
    const double served_s
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    QThread::msleep(500);
    flow.end();
    QVERIFY(within(10s, [&] { return lost.cli({ "ROLE" }).startsWith("slave"); }));

    std::size_t stored = 0, refused = 0;
    for (const mail_flow::sent &m : flow.log) {
        const std::string said = m.subject + " to " + m.to + " answered " + std::to_string(m.code);
        if (!on_victim.count(m.to))
            QVERIFY2(m.code == 250, said.c_str());
        if (m.code != 250)
            QVERIFY2(m.code == 451, said.c_str());
        (m.code == 250 ? stored : refused)++;
    }
    QVERIFY(refused > 0);
    const std::string missing = lost_mail(*first, all, flow, 30s);
    QVERIFY2(missing.empty(), missing.c_str());
    qInfo("%s: replica master after %.1f s, its mailboxes served again %.1f s after the loss "
          "(the lost node restarted after %.1f s); %zu mails answered 250, none lost, %zu "
          "answered 451",
        QTest::currentDataTag(), promoted_s, served_s, promoted_s, stored, refused);
}

// Two masters of a Cluster of their own, the second with one slot: once the slot is handed to the
// first and the second has left, the router drops it as the next slot map leaves it out: its link
// closed, and counted neither as a master nor as a replica.
void test_cluster::node_that_left_is_dropped()
{
    redis_server first(redis_server::cluster_node), second(redis_server::cluster_node);
    first.cli({ "CLUSTER", "ADDSLOTSRANGE", "1", "16383" });
    second.cli({ "CLUSTER", "ADDSLOTS", "0" });
    first.cli({ "CLUSTER", "MEET", "127.0.0.1", QString::number(second.port) });
    QVERIFY(first.wait_for_cluster() && second.wait_for_cluster());
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread loop([&] { context.run(); });
    const auto router = std::make_shared<redis_router>(
        std::vector<boost::asio::io_context *> { &context }, parse_redis_url(first.url()));
    router->start();
    const std::string key = names_where("k", 1, [](unsigned slot) { return slot == 0; }).at(0);
    const auto get = [&] {
        std::promise<bool> answered;
        router->call({ "GET", box_key(key + "@lapse.test") }, [&](std::optional<redis_reply> r) {
            answered.set_value(r && r->fault == redis_fault::none);
        });
        return answered.get_future().get();
    };
    QVERIFY(within(5s, get));
    QCOMPARE(connections_to({ second.port }).size(), std::size_t(1));
    QCOMPARE(router->nodes_up().masters.size(), std::size_t(2));

    const QString first_id = first.cli({ "CLUSTER", "MYID" }),
                  second_id = second.cli({ "CLUSTER", "MYID" });
    for (redis_server *node : { &first, &second })
        QCOMPARE(node->cli({ "CLUSTER", "SETSLOT", "0", "NODE", first_id }), QStringLiteral("OK"));
    QCOMPARE(first.cli({ "CLUSTER", "FORGET", second_id }), QStringLiteral("OK"));
    QCOMPARE(second.cli({ "CLUSTER", "RESET", "HARD" }), QStringLiteral("OK"));
    QVERIFY(get()); // redirected to the first, and the map read again
    QVERIFY(within(5s, [&] { return connections_to({ second.port }).empty(); }));
    const redis_router::node_states states = router->nodes_up();
    QCOMPARE(states.masters.size(), std::size_t(1));
    QCOMPARE(states.masters.front().first, "127.0.0.1:" + std::to_string(first.port));
    QCOMPARE(states.replicas, std::size_t(0));
    std::promise<void> closed;
    router->close([&] { closed.set_value(); });
    closed.get_future().get();
    work.reset();
    loop.join();
}

QTEST_MAIN(test_cluster)
#include "test_cluster.moc"

// Mailboxes on every master that got mail with files, one mail for several of them, and were never
// fetched but once, when their files are downloaded: once they lapse no node holds a key of
// theirs but what the key schema keeps past them.
// Meanwhile every master's link shows up, and the replicas, to which nothing is sent, are counted
// as replicas.
void test_cluster::mailboxes_lapse_to_nothing_on_every_node()
{
    for (const int port : master_ports())
        cluster->by_port(port).cli({ "FLUSHALL" });
    // A replica is in the slot map once it has copied something of its master.
    QVERIFY(within(20s, [&] {
        const QString map = cluster->nodes[0]->cli({ "CLUSTER", "SLOTS" });
        return std::all_of(cluster->nodes.begin(), cluster->nodes.end(),
            [&](const auto &n) { return map.contains(QString("\n%1\n").arg(n->port)); });
    }));
    cookies.clear();
    running_service s([&](companion_options &o) {
        o.store = cluster->nodes[0]->url();
        o.session_key = std::string(32, 'k');
        o.limits.lapse = 2s;
        o.status = true;
        o.status_port = 0;
    });
    std::vector<std::string> all;
    for (const int port : master_ports())
        for (const std::string &name : names_on(port, "lapsing", 2)) {
            QCOMPARE(claim(s, name), QStringLiteral("申请成功"));
            all.push_back(name + "@lapse.test");
            QVERIFY(send_with_file(s.service.smtp_port(), { all.back() }));
        }
    QVERIFY(send_with_file(s.service.smtp_port(), { all[0], all[2], all[4] }));
    for (std::size_t i = 0; i < all.size(); ++i) // each found through its own mailbox's master
        QCOMPARE(files_of(s, all[i], cookies[all[i]]),
            std::vector<std::string>(i % 2 ? 1 : 2, "%PDF-1.4"));
    QString scraped;
    QVERIFY2(
        within(10s,
            [&] {
                scraped = status_get(s, "/metrics");
                QStringList up;
                for (const int port : master_ports())
                    up << QString("lapsemail_redis_link_up{node=\"127.0.0.1:%1\"} 1").arg(port);
                return scraped.count("lapsemail_redis_link_up{") == 3
                    && std::all_of(up.begin(), up.end(),
                        [&](const QString &line) { return scraped.contains(line); })
                    && scraped.contains("\nlapsemail_redis_replicas 3\n");
            }),
        qPrintable(scraped));
    QThread::msleep(3000); // past the lapse and its quarter
    for (const auto &node : cluster->nodes)
        for (const QString &key : node->cli({ "--scan" }).split('\n', Qt::SkipEmptyParts))
            QVERIFY2(key.endsWith("}:last") || key.startsWith("lapse:{total:"), qPrintable(key));
}
