// The network layer: TLS versions, suites and groups on the service's ports, the TLS key's file,
// clients counted by address and network, and PROXY headers, as read and through a listed proxy.
#include "net/connections.h"
#include "net/own_networks.h"
#include "net/proxy_header.h"
#include "net/tls.h"
#include "support/https_peer.h"
#include "support/raw_https.h"
#include "support/running_service.h"
#include "support/service_calls.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

using namespace std::chrono_literals;

// Drives the network code from two sides: over real sockets, with the openssl command or a raw
// OpenSSL client against a running_service started for each case, and by direct calls to
// own_networks, read_proxy_header, connections and tls_config. Qt Test runs a slot once for each
// row that the _data slot of the same name adds, and QFETCH finds a value by its column's name, so
// names and types must agree between the two. The socket tests bind to various 127.x.x.x source
// addresses to pass for different clients, and first move the service's own networks away from
// loopback. The tests share no state but the process's SIGPIPE setting, so their order is free.
class test_net : public QObject
{
    Q_OBJECT

private slots:
    // The setting holds for the whole process, and Qt Test calls this slot before all others.
    // OpenSSL's own socket writes carry no MSG_NOSIGNAL, so without it one closed peer would end
    // the run instead of failing a call.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); } // raw clients write to closed peers
    void tls_versions_and_suites_data();
    void tls_versions_and_suites();
    void tls_groups_data();
    void tls_groups();
    void client_counted_by_network_data();
    void client_counted_by_network();
    void client_network_data();
    void client_network();
    void proxy_headers_data();
    void proxy_headers();
    void clients_through_a_proxy();
    void https_connections_per_address_data();
    void https_connections_per_address();
    void connection_counts_by_client_data();
    void connection_counts_by_client();
    void tls_key_kept_from_others();
};

void test_net::tls_versions_and_suites_data()
{
    QTest::addColumn<QStringList>("offer"); // what the client offers
    QTest::addColumn<QString>("chosen"); // the suite the service picks, "" for none
    QTest::newRow("TLS 1.3") << QStringList { "-tls1_3" } << "TLS_AES_256_GCM_SHA384";
    // The client lists AES256 first and AES128 is expected, so a service that followed the
    // client's order would fail here.
    QTest::newRow("TLS 1.2, AEAD, the server's order") << QStringList { "-tls1_2", "-cipher",
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256" }
                                                       << "ECDHE-ECDSA-AES128-GCM-SHA256";
    // Both suites use the ECDSA key exchange that the row above agrees on, so the only thing left
    // to refuse is their CBC mode.
    QTest::newRow("TLS 1.2, CBC only")
        << QStringList { "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384" }
        << "";
    // Security level 0 makes the client itself willing to offer TLS 1.1; at a higher level its own
    // library could stop the handshake, and the row would say nothing of the service.
    QTest::newRow("TLS 1.1") << QStringList { "-tls1_1", "-cipher", "ALL:@SECLEVEL=0" } << "";
}

void test_net::tls_versions_and_suites()
{
    QFETCH(QStringList, offer);
    QFETCH(QString, chosen);
    running_service s;
    QProcess client;
    client.start("openssl",
        QStringList { "s_client", "-connect", QString("127.0.0.1:%1").arg(s.service.api_port()) }
            + offer);
    // s_client reads its standard input until the end once connected. Closing it lets the client
    // quit after the handshake; left open, it would run into the five seconds below.
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(5000));
    const QString said = QString::fromUtf8(client.readAllStandardOutput());
    const QRegularExpression cipher(", Cipher is (\\S+)");
    const QString got = cipher.match(said).captured(1);
    // A failed handshake is reported with "(NONE)" as the suite, which becomes a null string.
    // QString compares null and empty as equal, so it matches the table's "".
    QCOMPARE(got == "(NONE)" ? QString() : got, chosen);
}

void test_net::tls_groups_data()
{
    QTest::addColumn<QStringList>("offer");
    QTest::addColumn<bool>("starttls"); // on the SMTP port, else HTTPS
    QTest::addColumn<QString>("group"); // the key exchange agreed, "" for no handshake
    // Every offer is tried on both ports, six offers making twelve rows; the port's name in front
    // keeps the row names distinct.
    for (const bool starttls : { false, true }) {
        const char *port = starttls ? "STARTTLS, " : "HTTPS, ";
        QTest::newRow(QByteArray(port) + "X25519")
            << QStringList { "-tls1_3", "-groups", "X25519" } << starttls << "X25519";
        // s_client reports a NIST curve as "ECDH, P-384, ..." and X25519 by its own name. The test
        // takes the word before the first comma, so "ECDH" is expected here and for P-256 alike.
        QTest::newRow(QByteArray(port) + "P-384")
            << QStringList { "-tls1_3", "-groups", "P-384" } << starttls << "ECDH";
        // TLS 1.2 has the groups name the certificate's curve too, P-256.
        QTest::newRow(QByteArray(port) + "TLS 1.2, X25519")
            << QStringList { "-tls1_2", "-groups", "X25519:P-256" } << starttls << "X25519";
        QTest::newRow(QByteArray(port) + "ffdhe8192 alone")
            << QStringList { "-tls1_3", "-groups", "ffdhe8192" } << starttls << "";
        QTest::newRow(QByteArray(port) + "ffdhe2048 and X448")
            << QStringList { "-tls1_3", "-groups", "ffdhe2048:X448" } << starttls << "";
        // A costly group in first place must not spoil the offer: the handshake has to settle on
        // the acceptable one behind it.
        QTest::newRow(QByteArray(port) + "ffdhe8192 first, then P-256")
            << QStringList { "-tls1_3", "-groups", "ffdhe8192:P-256" } << starttls << "ECDH";
    }
}

// Only the cheap groups are agreed to: an offer of costly ones alone gets no handshake.
void test_net::tls_groups()
{
    QFETCH(QStringList, offer);
    QFETCH(bool, starttls);
    QFETCH(QString, group);
    running_service s;
    const int port = starttls ? s.service.smtp_port() : s.service.api_port();
    QProcess client;
    // With -starttls smtp the client first holds the SMTP dialogue up to STARTTLS and only then
    // begins TLS, so both ports are judged by the same output.
    client.start("openssl",
        QStringList { "s_client", "-connect", QString("127.0.0.1:%1").arg(port) }
            + (starttls ? QStringList { "-starttls", "smtp" } : QStringList()) + offer);
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(5000));
    const QString said = QString::fromUtf8(client.readAllStandardOutput());
    const QString key = QRegularExpression("Server Temp Key: (\\S+),").match(said).captured(1);
    QVERIFY2(key == group, qPrintable(said.left(2000)));
    // The second check keeps a missing key line from passing for a refusal: a real suite must be
    // reported exactly when a group is expected. The lookahead rules out "(NONE)", which also
    // follows "Cipher is".
    QCOMPARE(said.contains(QRegularExpression(", Cipher is (?!\\(NONE\\))")), !group.isEmpty());
}

void test_net::client_counted_by_network_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<unsigned>("v4");
    QTest::addColumn<unsigned>("v6");
    QTest::addColumn<QString>("counted");
    QTest::newRow("IPv4, whole") << "192.0.2.7" << 32u << 64u << "192.0.2.7";
    QTest::newRow("IPv4, /24") << "192.0.2.7" << 24u << 64u << "192.0.2.0/24";
    QTest::newRow("IPv6, /64") << "2001:db8:1:2:a:b:c:d" << 32u << 64u << "2001:db8:1:2::/64";
    // 48 bits are three groups of sixteen, so 2001:db8:1 stays and the 2 after it, which a /64
    // keeps, is dropped.
    QTest::newRow("IPv6, /48") << "2001:db8:1:2:a:b:c:d" << 32u << 48u << "2001:db8:1::/48";
    QTest::newRow("IPv6, whole") << "2001:db8::1" << 32u << 128u << "2001:db8::1";
    // The IPv4 prefix must apply, not the IPv6 one. The first 64 bits of a mapped address are all
    // zero, so a /64 would count every IPv4 client as one.
    QTest::newRow("IPv4-mapped, as IPv4") << "::ffff:192.0.2.7" << 24u << 64u << "192.0.2.0/24";
}

// Networks by the default prefixes: a /24 and a /48, whatever the per-address prefixes.
void test_net::client_network_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("network");
    QTest::newRow("IPv4") << "198.51.100.77"
                          << "198.51.100.0/24";
    QTest::newRow("IPv6") << "2001:db8:1:2:a:b:c:d"
                          << "2001:db8:1::/48";
    QTest::newRow("IPv4-mapped") << "::ffff:198.51.100.77"
                                 << "198.51.100.0/24";
}

void test_net::client_network()
{
    QFETCH(QString, address);
    QFETCH(QString, network);
    // The per-address prefixes are set to whole addresses, 32 and 128, so that a network_of which
    // used them would return the address itself and fail each row.
    const own_networks own("127.0.0.0/8", 32, 128);
    QCOMPARE(QString::fromStdString(
                 own.network_of(boost::asio::ip::make_address(address.toStdString()))),
        network);
}

void test_net::client_counted_by_network()
{
    QFETCH(QString, address);
    QFETCH(unsigned, v4);
    QFETCH(unsigned, v6);
    QFETCH(QString, counted);
    const own_networks own("127.0.0.0/8", v4, v6);
    QCOMPARE(QString::fromStdString(
                 own.counted_as(boost::asio::ip::make_address(address.toStdString()))),
        counted);
}

void test_net::proxy_headers_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state"); // proxy_header::state
    QTest::addColumn<int>("length"); // of a whole one; of what must be read on, of one cut short
    QTest::addColumn<QString>("client"); // "" for none
    // The states travel as int because a column's type must be known to Qt's metatype system,
    // which a plain enum class is not.
    const int incomplete = int(proxy_header::state::incomplete);
    const int invalid = int(proxy_header::state::invalid), whole = int(proxy_header::state::whole);
    // The twelve bytes that open every v2 header. Four more complete its head: version and
    // command, family, and a two-byte length of what follows, so a whole header is 16 bytes plus
    // that length.
    const QByteArray v2 = QByteArray::fromHex("0d0a0d0a000d0a515549540a");
    const QByteArray v4_block = QByteArray::fromHex("c6336407"
                                                    "c0000201"
                                                    "dc04"
                                                    "01bb");
    // Two addresses of 16 bytes and two ports of 2 make 36 bytes, against 12 for the IPv4 block.
    const QByteArray v6_block = QByteArray::fromHex("20010db8000000000000000000000007")
        + QByteArray(16, '\0') + QByteArray::fromHex("dc0401bb");
    // The header is 45 bytes with its line end. The "xyz" after it belongs to the connection's own
    // data and must not be counted, or the reader would swallow the start of the TLS handshake.
    QTest::newRow("v1 TCP4") << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 56324 443\r\nxyz")
                             << whole << 45 << "198.51.100.7";
    QTest::newRow("v1 TCP6") << QByteArray("PROXY TCP6 2001:db8::7 2001:db8::1 56324 443\r\n")
                             << whole << 46 << "2001:db8::7";
    QTest::newRow("v1 UNKNOWN") << QByteArray("PROXY UNKNOWN\r\n") << whole << 15 << "";
    // 17 bytes are there and 18 are asked for. A v1 line does not announce its length, so asking
    // for more than one further byte could take data that comes after it.
    QTest::newRow("v1 cut short") << QByteArray("PROXY TCP4 198.51") << incomplete << 18 << "";
    QTest::newRow("v1 TCP4 naming IPv6")
        << QByteArray("PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n") << invalid << 0 << "";
    QTest::newRow("v1 with a word too many")
        << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 1 2 3\r\n") << invalid << 0 << "";
    // Each field as the header's form has it: a port of 0 to 65535 in decimal, an address of the
    // line's family on both sides.
    const std::pair<const char *, const char *> malformed_v1[] = {
        { "v1 port past 65535", "PROXY TCP4 198.51.100.7 192.0.2.1 99999 443\r\n" },
        { "v1 port with a sign", "PROXY TCP4 198.51.100.7 192.0.2.1 +1 443\r\n" },
        { "v1 port with a leading zero", "PROXY TCP4 198.51.100.7 192.0.2.1 01 443\r\n" },
        { "v1 port empty", "PROXY TCP4 198.51.100.7 192.0.2.1  443\r\n" },
        { "v1 destination of nonsense", "PROXY TCP4 198.51.100.7 nonsense 1 443\r\n" },
        { "v1 destination of the other family", "PROXY TCP4 198.51.100.7 2001:db8::1 1 2\r\n" },
        { "v1 address with an IPv6 zone", "PROXY TCP6 fe80::7%eth0 2001:db8::1 1 2\r\n" },
    };
    for (const auto &[name, line] : malformed_v1)
        QTest::newRow(name) << QByteArray(line) << invalid << 0 << "";
    QTest::newRow("v1 ports at both ends of their range")
        << QByteArray("PROXY TCP4 198.51.100.7 192.0.2.1 0 65535\r\n") << whole << 43
        << "198.51.100.7";
    // 131 bytes without a line end are past the longest v1 line, so the answer is invalid, not
    // incomplete; otherwise a peer could keep the reader asking for more without end.
    QTest::newRow("v1 without its line end within 107 bytes")
        << QByteArray("PROXY TCP4 ") + QByteArray(120, '1') << invalid << 0 << "";
    QTest::newRow("v2 PROXY over IPv4") << v2
            + QByteArray::fromHex("21110"
                                  "00c")
            + v4_block
            + "xyz" << whole << 28 << "198.51.100.7";
    // The announced length is 0x28, or 40: the 36 bytes of addresses and a TLV of 4. With the head
    // that gives 56, so the TLV is skipped as part of the header.
    QTest::newRow("v2 PROXY over IPv6, with a TLV after the addresses") << v2
            + QByteArray::fromHex("21210"
                                  "028")
            + v6_block + QByteArray::fromHex("0400010a") << whole << 56 << "2001:db8::7";
    QTest::newRow("v2 LOCAL") << v2 + QByteArray::fromHex("20000000") << whole << 16 << "";
    // Only 14 bytes are there, too few to hold the length field, so the first goal is the 16-byte
    // head; once that is read the goal can grow, as in the next row, where 21 bytes are there and
    // 28 needed.
    QTest::newRow("v2 head alone") << v2 + QByteArray::fromHex("2111") << incomplete << 16 << "";
    QTest::newRow("v2 addresses cut short")
        << v2 + QByteArray::fromHex("2111000c") + v4_block.left(5) << incomplete << 28 << "";
    QTest::newRow("v2 of version 3") << v2 + QByteArray::fromHex("31110000") << invalid << 0 << "";
    // All four announced bytes are present, but two IPv4 addresses and their ports need twelve, so
    // waiting for more would not help.
    QTest::newRow("v2 too short for its family")
        << v2 + QByteArray::fromHex("21110004") + v4_block.left(4) << invalid << 0 << "";
    // The length announced is 0x03e8, or 1000. It is refused from the head alone, before any of
    // those bytes arrive.
    QTest::newRow("v2 longer than any TCP header")
        << v2 + QByteArray::fromHex("211103e8") << invalid << 0 << "";
    QTest::newRow("a TLS ClientHello") << QByteArray::fromHex("160301020001") << invalid << 0 << "";
    QTest::newRow("an SMTP command") << QByteArray("EHLO me\r\n") << invalid << 0 << "";
}

void test_net::proxy_headers()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    QFETCH(int, length);
    QFETCH(QString, client);
    const proxy_header got = read_proxy_header(
        reinterpret_cast<const unsigned char *>(bytes.constData()), std::size_t(bytes.size()));
    QCOMPARE(int(got.read), state);
    // An invalid header has no length or client worth comparing, so the 0 and "" in those rows are
    // not checked.
    if (got.read == proxy_header::state::invalid)
        return;
    QCOMPARE(int(got.length), length);
    QCOMPARE(got.client ? QString::fromStdString(got.client->to_string()) : QString(), client);
}

// Behind a listed proxy every per-address limit counts the client its header names; a header
// from anywhere else, or a listed proxy's connection without one, is refused.
void test_net::clients_through_a_proxy()
{
    // With one mailbox allowed per address, a second claim counted to the same client must be
    // refused, which shows whom each claim was counted to.
    running_service s([](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.proxy_from = "127.0.3.1/32";
        o.limits.address_mailboxes = 1;
    });
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    // The reply to a claim sent from `source` after `header`, or "" when the connection failed.
    const auto apply_from = [&](const char *source, const std::string &header, const char *name) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at {};
        // The port is still zero at the bind, so the kernel picks a free one for the source
        // address. The same structure is then filled with the service's port and address for the
        // connect, so the order of these lines matters.
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &at.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
        at.sin_port = htons(static_cast<std::uint16_t>(s.service.api_port()));
        ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
        // Bounds each wait for the service: a connection left unanswered fails after five seconds
        // and gives "" instead of hanging the test.
        const timeval limit { 5, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string reply;
        SSL *ssl = SSL_new(context);
        // The header goes out as plain bytes before the handshake, as a proxy sends it. The chain
        // stops at the first step that fails and leaves the reply empty.
        if (::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0
            && ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size())
            && (SSL_set_fd(ssl, fd), SSL_connect(ssl) == 1)) {
            const std::string request = post(
                "/api/email_apply", std::string("email_name=") + name + "&site=%40lapse.test");
            SSL_write(ssl, request.data(), int(request.size()));
            char chunk[4096];
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            // SSL_read returns zero or less when the connection fails; the clamp keeps that from
            // becoming a huge length.
            reply.assign(chunk, std::size_t(std::max(n, 0)));
        }
        // SSL_set_fd leaves the socket in the caller's hands, so SSL_free does not close it.
        SSL_free(ssl);
        ::close(fd);
        return QString::fromStdString(reply);
    };
    const auto v1 = [](const char *client) {
        return std::string("PROXY TCP4 ") + client + " 127.0.0.1 40000 443\r\n";
    };
    QVERIFY(apply_from("127.0.3.1", v1("198.51.100.7"), "one").contains("申请成功"));
    QVERIFY(apply_from("127.0.3.1", v1("203.0.113.9"), "two").contains("申请成功"));
    QVERIFY(apply_from("127.0.3.1", v1("198.51.100.7"), "three").contains("来自该地址"));
    QVERIFY(apply_from("127.0.3.1", "PROXY UNKNOWN\r\n", "four").contains("申请成功"));
    QVERIFY(apply_from("127.0.3.1", "", "five").isEmpty()); // a listed proxy without a header
    QVERIFY(apply_from("127.0.3.2", v1("192.0.2.5"), "six").isEmpty()); // not a listed proxy
    // The same source as the line above, now without a header, is served: what was refused there
    // was the header, not the address.
    QVERIFY(apply_from("127.0.3.2", "", "seven").contains("申请成功"));
    SSL_CTX_free(context);
}

void test_net::https_connections_per_address_data()
{
    QTest::addColumn<unsigned>("v4"); // the prefix by which clients are counted
    QTest::addColumn<int>("network"); // connections from one /24
    QTest::addColumn<int>("admitted"); // of 127.0.1.3's connections, once 127.0.1.2 holds its share
    QTest::newRow("each address its share") << 32u << 1000 << 4;
    QTest::newRow("127.0.1.0/24 one client") << 24u << 1000 << 0;
    QTest::newRow("each address its share, within the network's") << 32u << 6 << 2;
}

// One address holding idle TLS connections takes its share of the overall limit, not all of it:
// a fresh apply from another one is answered at once.
void test_net::https_connections_per_address()
{
    QFETCH(unsigned, v4);
    QFETCH(int, network);
    QFETCH(int, admitted);
    running_service s([v4, network](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.address_prefix_v4 = v4;
        // Two addresses at their full share take eight of the twelve, so there is still room for
        // the fresh client at the end.
        o.connections = 12;
        o.address_connections = 4;
        o.network_connections = static_cast<std::size_t>(network);
    });
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    std::vector<std::pair<int, SSL *>> held;
    // Idle TLS connections from `source`, as many as it is given; how many were given.
    const auto hold = [&](const char *source, int tries) {
        int done = 0;
        for (int i = 0; i < tries; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at {};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &at.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
            at.sin_port = htons(static_cast<std::uint16_t>(s.service.api_port()));
            ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
            const timeval limit { 5, 0 };
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL *ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            done += ::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0
                && SSL_connect(ssl) == 1;
            // Refused attempts are kept too, and all stay open until the fresh apply is answered.
            // Closing one that was admitted would give its place back and spoil the counts.
            held.emplace_back(fd, ssl);
        }
        return done;
    };
    // Twelve tries would fill the overall limit if nothing else held them back; four succeed.
    QCOMPARE(hold("127.0.1.2", 12), 4);
    QCOMPARE(hold("127.0.1.3", 6), admitted);
    const auto asked = std::chrono::steady_clock::now();
    QCOMPARE(msg(s.client()->apply("fresh")), QStringLiteral("申请成功")); // from 127.0.0.1
    QVERIFY(std::chrono::steady_clock::now() - asked < 1s);
    for (const auto &[fd, ssl] : held) {
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX_free(context);
}

// The certificate's key is refused as every other secret is when others may read it.
void test_net::connection_counts_by_client_data()
{
    // Each client holds three connections open; one per address and two per network are allowed.
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("own");
    QTest::addColumn<QString>("network");
    QTest::addColumn<int>("admitted");
    // All three connections come from one address, so its limit of one is met before the network's
    // limit of two.
    QTest::newRow("a host past its address's share") << "192.0.2.1" << false << "192.0.2.0/24" << 1;
    QTest::newRow("our own network, exempt from both")
        << "127.0.0.1" << true << "127.0.0.0/24" << 3;
}

// What a client is counted by comes from its client_info once: our own networks count nowhere,
// and whatever was counted is given back when the connection leaves.
void test_net::connection_counts_by_client()
{
    QFETCH(QString, address);
    QFETCH(bool, own);
    QFETCH(QString, network);
    QFETCH(int, admitted);
    connections open(10, 1, 2);
    const client_info client { address.toStdString(), own, network.toStdString() };
    // Declared after the connections object, so the tickets are destroyed before it even when a
    // check returns early.
    std::vector<connections::ticket> held(3);
    int given = 0;
    for (connections::ticket &t : held)
        given += open.admit(
                     client, [] {}, t)
            == connections::admission::admitted;
    QCOMPARE(given, admitted);
    // Destroying the tickets is what gives the places back. If the address's one place stayed
    // taken, the next admit would be refused for 192.0.2.1.
    held.clear();
    connections::ticket again;
    QCOMPARE(open.admit(
                 client, [] {}, again),
        connections::admission::admitted);
    // Only the last ticket is still held. This is checked for our own network too: it is exempt
    // from the shares, but its connection appears in the overall count.
    QCOMPARE(open.count(), std::size_t(1));
}

void test_net::tls_key_kept_from_others()
{
    QTemporaryDir dir;
    // Works on a copy, so that the mode changes below leave the key used by the other tests alone.
    const std::string key = dir.filePath("server.key").toStdString();
    QVERIFY(
        QFile::copy(QString::fromStdString(cert_path("server.key")), QString::fromStdString(key)));
    // Mode 0666 is both readable and writable by others, and the message about writing is
    // expected, so that condition has to be reported first.
    const std::pair<mode_t, std::string> refused[]
        = { { 0644, "readable by others" }, { 0666, "writable by others than its owner" } };
    for (const auto &[mode, why] : refused) {
        QCOMPARE(::chmod(key.c_str(), mode), 0);
        try {
            tls_config(cert_path("server.pem"), key);
            QFAIL("a TLS key that others may read or change was loaded");
        } catch (const std::runtime_error &e) {
            // The whole message is compared, path included, so a failure for some other reason,
            // such as a key that cannot be parsed, does not pass for a refusal.
            QCOMPARE(QString(e.what()),
                QString::fromStdString("the TLS key file " + key + " is " + why));
        }
    }
    // The same file loads once others have no access, which shows that the refusals came from its
    // mode and not from its contents. An exception here would fail the test.
    QCOMPARE(::chmod(key.c_str(), 0640), 0);
    tls_config(cert_path("server.pem"), key); // its group may read it
}

QTEST_MAIN(test_net)
#include "test_net.moc"
