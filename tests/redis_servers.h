// redis-server processes of a test's own on free loopback ports, without persistence: one Redis,
// or the nodes of a Redis Cluster; each stopped when the test ends.
#pragma once

#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

inline int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &size);
    ::close(fd);
    return ntohs(at.sin_port);
}

// On a port that stays its across restarts; a Cluster node keeps its node file in its own
// directory, and `alone` makes it a Cluster of one that holds every slot.
struct redis_server
{
    enum kind { plain, cluster_node, alone };
    const int port = free_port();
    const kind mode;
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
