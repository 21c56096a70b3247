// redis-server processes of a test's own on free loopback ports, without persistence: one Redis,
// or the nodes of a Redis Cluster; each stopped when the test ends.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

// A Cluster node also listens on its port + 10000 for the other nodes, which must be a port too,
// and free: a node whose bus port cannot be had does not start.
inline int free_node_port()
{
    for (;;) {
        const int port = free_port();
        if (port + 10000 <= 65535 && free_port(port + 10000) == port + 10000)
            return port;
    }
}

// On a port that stays its across restarts; a Cluster node keeps its node file in its own
// directory, and `alone` makes it a Cluster of one that holds every slot.
struct redis_server
{
    enum kind { plain, cluster_node, alone };
    const kind mode;
    const int port = mode == plain ? free_port() : free_node_port();
    QTemporaryDir dir;
    QProcess process;

    explicit redis_server(kind k = plain) : mode(k)
    {
        start();
        if (mode == alone) {
            cli({ "CLUSTER", "ADDSLOTSRANGE", "0", "16383" });
            wait_for_cluster();
        }
    }
    ~redis_server() { stop(); }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }
    QString cli(const QStringList &args) const
    {
        QProcess c;
        c.start("redis-cli", QStringList { "-p", QString::number(port) } + args);
        c.waitForFinished(5000);
        return QString::fromUtf8(c.readAllStandardOutput()).trimmed();
    }
    void start()
    {
        QStringList args { "--port", QString::number(port), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", "--dir", dir.path() };
        if (mode != plain)
            args << "--cluster-enabled"
                 << "yes"
                 << "--cluster-node-timeout"
                 << "1000";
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
