// redis-server processes of a test's own on free loopback ports, without persistence: one Redis,
// or the nodes of a Redis Cluster (one alone, or three masters with a replica each); each stopped
// when the test ends.
#pragma once

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A loopback port that was free a moment ago (0 asks the system for any).
inline int free_port(int wanted = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(wanted));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
    ::close(fd);
    return bound ? ntohs(at.sin_port) : 0;
}

// A Cluster node also listens on its port + 10000 for the other nodes, which must be free too: a
// node whose bus port cannot be had does not start. Both are taken below 32768, outside the
// kernel's ephemeral range, where no connection's own port can take one between this look and
// the node's start (12000-19999, the bus 22000-29999); each process starts at a place of its
// own in the range, so that suites run side by side seldom try the same ports.
inline int free_node_port()
{
    constexpr int first = 12000, count = 8000;
    static int next = static_cast<int>(::getpid()) * 37 % count;
    for (int tried = 0; tried < count; ++tried) {
        const int port = first + next++ % count;
        if (free_port(port) == port && free_port(port + 10000) == port + 10000)
            return port;
    }
    return 0;
}

// Certificate, key and CA files, PEM: a Redis that speaks only TLS, to its clients and, in a
// Cluster, to the other nodes.
struct redis_tls
{
    QString cert, key, ca;
};

// On a port that stays its across restarts; a Cluster node keeps its node file in its own
// directory, and `alone` makes it a Cluster of one that holds every slot. With a password, every
// client and every replica authenticates.
struct redis_server
{
    enum kind { plain, cluster_node, alone };
    const kind mode;
    const QString password;
    const std::optional<redis_tls> tls;
    const int port = mode == plain ? free_port() : free_node_port();
    QTemporaryDir dir;
    QProcess process;

    explicit redis_server(
        kind k = plain, QString secret = {}, std::optional<redis_tls> over = std::nullopt)
        : mode(k), password(std::move(secret)), tls(std::move(over))
    {
        start();
        if (mode == alone) {
            cli({ "CLUSTER", "ADDSLOTSRANGE", "0", "16383" });
            wait_for_cluster();
        }
    }
    ~redis_server() { stop(); }
    std::string url() const
    {
        return (tls ? "rediss://127.0.0.1:" : "redis://127.0.0.1:") + std::to_string(port);
    }
    // What redis-cli needs to reach it.
    QStringList client_options() const
    {
        QStringList options;
        if (!password.isEmpty())
            options << "--no-auth-warning"
                    << "-a" << password;
        if (tls)
            options << "--tls"
                    << "--cacert" << tls->ca;
        return options;
    }
    QString cli(const QStringList &args) const
    {
        QProcess c;
        c.start("redis-cli", QStringList { "-p", QString::number(port) } + client_options() + args);
        c.waitForFinished(5000);
        return QString::fromUtf8(c.readAllStandardOutput()).trimmed();
    }
    void start()
    {
        QStringList args { "--port", QString::number(port), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", "--dir", dir.path() };
        if (tls)
            args = QStringList { "--port", "0", "--tls-port", QString::number(port),
                "--tls-cert-file", tls->cert, "--tls-key-file", tls->key, "--tls-ca-cert-file",
                tls->ca, "--tls-auth-clients", "no", "--tls-replication", "yes", "--tls-cluster",
                "yes" }
                + args.mid(2);
        // A lost master is replaced within seconds; the other masters serve meanwhile.
        if (mode != plain)
            args << "--cluster-enabled"
                 << "yes"
                 << "--cluster-node-timeout"
                 << "1000"
                 << "--cluster-require-full-coverage"
                 << "no";
        if (!password.isEmpty())
            args << "--requirepass" << password << "--masterauth" << password;
        process.start("redis-server", args);
        for (int i = 0; i < 100 && cli({ "PING" }) != "PONG"; ++i)
            QThread::msleep(50);
    }
    // Up to ten seconds for the node to see its Cluster whole.
    bool wait_for_cluster() const
    {
        for (int i = 0; i < 200; ++i) {
            if (cli({ "CLUSTER", "INFO" }).contains("cluster_state:ok"))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    void stop()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
};

// A node as CLUSTER NODES describes it: its slots, if a master, or the master it copies.
struct cluster_member
{
    QString id, master_id;
    int port = 0;
    bool master = false, failed = false;
    std::vector<std::pair<int, int>> ranges; // of slots
};

// Three masters each with a replica, made by redis-cli --cluster create, as the deployment guide
// has an operator make it.
struct redis_cluster
{
    std::vector<std::unique_ptr<redis_server>> nodes;
    bool ready = false; // every node says cluster_state:ok

    explicit redis_cluster(
        const QString &password = {}, const std::optional<redis_tls> &tls = std::nullopt)
    {
        QStringList create { "--cluster", "create" };
        for (int i = 0; i < 6; ++i) {
            nodes.push_back(
                std::make_unique<redis_server>(redis_server::cluster_node, password, tls));
            create << QString("127.0.0.1:%1").arg(nodes.back()->port);
        }
        create << nodes.front()->client_options();
        create << "--cluster-replicas"
               << "1"
               << "--cluster-yes";
        QProcess c;
        c.start("redis-cli", create);
        ready = c.waitForFinished(60000) && c.exitCode() == 0;
        for (const auto &n : nodes)
            ready = ready && n->wait_for_cluster();
    }
    redis_server &by_port(int port) const
    {
        for (const auto &n : nodes)
            if (n->port == port)
                return *n;
        return *nodes.front();
    }
    // As the first node that answers sees the Cluster.
    std::vector<cluster_member> members() const
    {
        for (const auto &n : nodes) {
            const QString text = n->cli({ "CLUSTER", "NODES" });
            if (text.contains("myself"))
                return parse(text);
        }
        return {};
    }
    cluster_member member(int port) const
    {
        for (const cluster_member &m : members())
            if (m.port == port)
                return m;
        return {};
    }
    // The port of the master that serves a slot, 0 for none.
    int master_of(int slot) const
    {
        for (const cluster_member &m : members())
            for (const auto &[first, last] : m.ranges)
                if (m.master && !m.failed && first <= slot && slot <= last)
                    return m.port;
        return 0;
    }
    int slot_of(const QString &key) const
    {
        return nodes.front()->cli({ "CLUSTER", "KEYSLOT", key }).toInt();
    }

private:
    // "<id> <ip:port@bus> <flags> <master> <ping> <pong> <epoch> <link> <slot>...", a slot being
    // "N", "N-M", or "[N->-id]" while it migrates, which is not yet the node's.
    static std::vector<cluster_member> parse(const QString &text)
    {
        std::vector<cluster_member> all;
        for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split(' ', Qt::SkipEmptyParts);
            if (f.size() < 8)
                continue;
            cluster_member m;
            m.id = f[0];
            m.port = f[1].section(':', -1).section('@', 0, 0).toInt();
            m.master = f[2].split(',').contains("master");
            m.failed = f[2].split(',').contains("fail");
            m.master_id = f[3];
            for (int i = 8; i < f.size(); ++i)
                if (!f[i].startsWith('['))
                    m.ranges.emplace_back(
                        f[i].section('-', 0, 0).toInt(), f[i].section('-', -1).toInt());
            all.push_back(m);
        }
        return all;
    }
};

// The peer ports of this process's TCP connections to any of `ports`, each with whether it sends
// small writes at once (TCP_NODELAY).
inline std::vector<std::pair<int, bool>> connections_to(const QSet<int> &ports)
{
    std::vector<std::pair<int, bool>> found;
    for (const auto &entry : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System)) {
        sockaddr_in peer {};
        socklen_t size = sizeof peer;
        const int fd = entry.toInt();
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0
            || peer.sin_family != AF_INET || !ports.contains(ntohs(peer.sin_port)))
            continue;
        int on = 0;
        socklen_t length = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
        found.emplace_back(ntohs(peer.sin_port), on != 0);
    }
    return found;
}
