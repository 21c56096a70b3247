// The Redis store on a Redis Cluster of three masters with a replica each: service processes that
// each know one node, and mailboxes spread over the masters.
#include "redis_servers.h"
#include "service_calls.h"
#include "store/redis_link.h"

#include <QtTest>

#include <map>
#include <optional>
#include <set>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
std::string box_key(const std::string &address)
{
    return "lapse:{" + address + "}:box";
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
} // namespace

class test_cluster : public QObject
{
    Q_OBJECT
    std::unique_ptr<redis_cluster> cluster;
    // Each mailbox's session, by address.
    std::map<std::string, std::string> cookies;

    std::unique_ptr<running_service> service(const std::string &store)
    {
        return std::make_unique<running_service>([&](companion_options &o) {
            o.store = store;
            o.session_key = std::string(32, 'k');
            o.limits.max_mails = 10000; // every mail a test sends is kept
        });
    }
    QString claim(running_service &s, const std::string &name)
    {
        const std::string body = "email_name=" + name + "&site=%40lapse.test";
        return msg(api(s, "/api/email_apply", body, cookies[name + "@lapse.test"]));
    }
    std::vector<int> master_ports()
    {
        std::vector<int> ports;
        for (const cluster_member &m : cluster->members())
            if (m.master && !m.failed)
                ports.push_back(m.port);
        return ports;
    }

private slots:
    void initTestCase()
    {
        cluster = std::make_unique<redis_cluster>();
        QVERIFY2(cluster->ready, "the Cluster did not come up");
        QCOMPARE(master_ports().size(), std::size_t(3));
    }
    void cleanupTestCase() { cluster.reset(); }
    void seed_lists_parse_data();
    void seed_lists_parse();
    void mailboxes_spread_over_masters();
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

// Two processes, each given one node (the second a dead port first): mail claimed through one,
// fed through the other, served by both, and every mailbox in its own master's keys.
void test_cluster::mailboxes_spread_over_masters()
{
    const auto first = service(cluster->nodes[0]->url());
    const auto second = service("redis://127.0.0.1:" + std::to_string(free_node_port())
        + ",127.0.0.1:" + std::to_string(cluster->nodes[4]->port));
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
        const int master = cluster->master_of(cluster->slot_of(key));
        QCOMPARE(cluster->by_port(master).cli({ "EXISTS", key }), QStringLiteral("1"));
        masters.insert(master);
    }
    QCOMPARE(masters.size(), std::size_t(3));
}

QTEST_MAIN(test_cluster)
#include "test_cluster.moc"
