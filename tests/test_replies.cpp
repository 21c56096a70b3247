// What one client may hold of what everyone needs: replies in flight, counted once where they
// share their bytes and within a share per address; the status listener's connections; the log.
#include "http/replies_in_flight.h"
#include "support/raw_https.h"
#include "support/running_service.h"
#include "support/service_calls.h"

#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <deque>
#include <memory>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// A socket to the service's loopback port from `source` (another loopback address), with a
// receive buffer of `window` bytes when given: a client that takes a large reply slowly or never.
int connect_from(const char *source, int port, int window = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (window)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &at.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    const timeval limit { 10, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS client of the API from one loopback address.
struct client_from
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(context);
    int fd;
    client_from(const char *source, int port, int window = 0)
        : fd(connect_from(source, port, window))
    {
        SSL_set_fd(ssl, fd);
        QVERIFY(fd >= 0 && SSL_connect(ssl) == 1);
    }
    ~client_from()
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(fd);
    }
    client_from(const client_from &) = delete;
    client_from &operator=(const client_from &) = delete;
    // The reply's status code, its head alone read: the rest of the body is left unread.
    int status_of(const std::string &request)
    {
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string got;
        char chunk[512];
        while (got.find("\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return 0;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return std::atoi(got.c_str() + 9);
    }
    // The whole reply's status and body.
    std::pair<int, std::string> whole(const std::string &request)
    {
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string got;
        char chunk[16384];
        std::size_t end = std::string::npos, length = 0;
        while (end == std::string::npos || got.size() < end + 4 + length) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0)
                return { 0, got };
            got.append(chunk, static_cast<std::size_t>(n));
            if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos)
                length = std::stoul(got.substr(got.find("Content-Length: ") + 16));
        }
        return { std::atoi(got.c_str() + 9), got.substr(end + 4) };
    }
};

std::string get(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A mail whose one attachment is `size` bytes, base64 in lines of 76.
std::string mail_with_attachment(const std::string &to, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919 + i / 256) & 0xFF);
    const std::string base64 = QByteArray::fromStdString(bytes).toBase64().toStdString();
    std::string mail = "From: a@example.com\r\nTo: " + to
        + "\r\nSubject: file\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n"
          "\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--b\r\nContent-Type: "
          "application/pdf\r\nContent-Disposition: attachment; filename=big.pdf\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t at = 0; at < base64.size(); at += 76)
        mail += base64.substr(at, 76) + "\r\n";
    return mail + "--b--\r\n";
}

// The first attachment link of the mailbox's newest mail.
std::string link_of(running_service &s, const std::string &name, std::string &cookie)
{
    const json fetched = api(s, "/api/email_get", "email=" + name + "%40lapse.test", cookie);
    const std::string body = fetched["data"].back()["body"].get<std::string>();
    const auto found = QRegularExpression("<a href=\"(/attachment/[^\"]*)\">")
                           .match(QString::fromStdString(body));
    return found.captured(1).toStdString();
}

// What the service writes to standard error while `act` runs.
QString logged_while(const std::function<void()> &act)
{
    QTemporaryFile log;
    log.open();
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(log.handle(), STDERR_FILENO);
    act();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile reader(log.fileName());
    reader.open(QIODevice::ReadOnly);
    return QString::fromUtf8(reader.readAll());
}
} // namespace

class test_replies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }
    void replies_in_flight_count_what_they_hold();
    void own_networks_hold_no_share();
    void budget_bounded_in_total_across_loops();
    void stalled_downloads_leave_others_served_data();
    void stalled_downloads_leave_others_served();
    void status_listener_keeps_room_for_others();
    void refusals_logged_at_a_bounded_rate();
};

// A client of our own networks replies within the whole budget, past any client's share.
void test_replies::own_networks_hold_no_share()
{
    replies_in_flight replying(100 << 10, 10 << 10);
    const auto far = replying.share_of({ "198.51.100.1", false, "198.51.100.0/24" });
    const auto own = replying.share_of({ "127.0.0.1", true, "127.0.0.0/24" });
    QVERIFY(!replying.reserve(50 << 10, far));
    QVERIFY(replying.reserve(50 << 10, own));
}

// Each reply counts its copied pieces, a large piece counts once among all that hold it, and each
// client's share counts its replies whole; whatever ends a reservation, a refused reply or a reply
// gives its room back.
void test_replies::replies_in_flight_count_what_they_hold()
{
    replies_in_flight replying(100 << 10, 60 << 10);
    const auto a = replying.share_of({ "198.51.100.1", false, "198.51.100.0/24" });
    const auto b = replying.share_of({ "203.0.113.1", false, "203.0.113.0/24" });
    const auto own = replying.share_of({ "192.0.2.1", true, "192.0.2.0/24" });
    const auto large = std::make_shared<const std::string>(40 << 10, 'x');
    const auto small = std::make_shared<const std::string>(10 << 10, 'y');
    std::vector<reply_pieces> held;
    const auto reply = [&](const replies_in_flight::share &who, reply_pieces pieces) {
        auto taken = replying.reserve(size_of(pieces), who);
        const bool given = bool(taken);
        if (given)
            held.push_back(replying.hold(std::move(pieces), std::move(taken), who));
        return given;
    };
    const auto room = [&](std::size_t kib) {
        return replying.room_for(kib << 10, {}) && !replying.room_for((kib + 1) << 10, {});
    };
    for (const auto *who : { &a, &b, &own })
        QVERIFY(reply(*who, { large }));
    QVERIFY(room(60));
    QVERIFY(reply(own, { small, small }));
    QVERIFY(room(40));
    QVERIFY(!reply(a, { small, small, small })); // 70 KiB of its 60
    QVERIFY(room(40)); // the refused reservation took nothing
    QVERIFY(reply(a, { small, small }));
    QVERIFY(room(20));
    try {
        const auto taken = replying.reserve(20 << 10, b);
        QVERIFY(taken && room(0));
        throw std::runtime_error("the reply could not be made");
    } catch (const std::runtime_error &) {
    }
    QVERIFY(room(20));
    QVERIFY(!reply(a, { small })); // its share is held
    held.erase(held.begin()); // a's large piece, still held for b and own
    QVERIFY(room(20));
    QVERIFY(reply(a, { small, small }));
    QVERIFY(room(0));
    held.clear();
    QVERIFY(room(100));
    QVERIFY(replying.room_for(60 << 10, a) && replying.room_for(60 << 10, b));

    // Made first, counted once made: a reply past the room takes nothing, and leaves a piece it
    // shares counted for the reply that holds it.
    held.push_back(replying.hold_within({ large, small }, a));
    QVERIFY(!held.back().empty() && room(50));
    QVERIFY(replying.hold_within({ large, small }, a).empty()); // 100 KiB of its 60
    QVERIFY(room(50));
    QVERIFY(replying.hold_within({ small, small, small, small, small, small }, b).empty());
    QVERIFY(room(50));
    held.push_back(replying.hold_within({ large }, b)); // one copy, counted already
    QVERIFY(!held.back().empty() && room(50));
    held.clear();
    QVERIFY(room(100));
}

// Loops take from the budget through leases of their own: under takes and returns from many loops
// at once, what they hold together never passes it, and once they stop, one loop alone finds all
// of it free, whatever the others still have leased.
void test_replies::budget_bounded_in_total_across_loops()
{
    constexpr std::size_t limit = 1 << 20;
    const auto budget = leased_budget::made(limit);
    std::atomic<std::size_t> held { 0 }, most_held { 0 }, refused { 0 };
    const auto loop = [&](std::size_t seed) {
        std::deque<std::size_t> mine; // taken, given back oldest first
        for (std::size_t i = 0; i < 20000; ++i) {
            const std::size_t size = 1 + (i * 7919 + seed * 104729) % (limit / 4);
            if (budget->take(size)) {
                const std::size_t now = held += size;
                for (std::size_t seen = most_held; now > seen;)
                    most_held.compare_exchange_weak(seen, now);
                mine.push_back(size);
            } else {
                ++refused;
            }
            if (mine.size() > 3 || (!mine.empty() && i % 5 == 0)) {
                held -= mine.front(); // before it is given back: `held` never counts more
                budget->give_back(mine.front());
                mine.pop_front();
            }
        }
        for (const std::size_t size : mine) {
            held -= size;
            budget->give_back(size);
        }
    };
    std::vector<std::thread> loops;
    for (std::size_t seed = 0; seed < 12; ++seed)
        loops.emplace_back(loop, seed);
    for (auto &running : loops)
        running.join();
    QVERIFY2(most_held <= limit, qPrintable(QString::number(most_held)));
    QVERIFY(refused > 0); // the bound was met, not only kept
    QVERIFY(budget->room_for(limit) && !budget->room_for(limit + 1));
    QVERIFY(budget->take(limit));
    QVERIFY(!budget->take(1));
    budget->give_back(limit);
    QVERIFY(budget->room_for(limit));
}

void test_replies::stalled_downloads_leave_others_served_data()
{
    QTest::addColumn<std::size_t>("replying"); // --replying-bytes, in MiB
    QTest::addColumn<std::size_t>("share"); // --address-replying-bytes, in MiB
    QTest::addColumn<int>("taken"); // of the stalled client's downloads, how many are served
    // Eight downloads of one 7 MiB file hold one copy of it: 7 MiB of the 40, not 56.
    QTest::newRow("one copy counted once") << std::size_t(40) << std::size_t(1024) << 8;
    // Its address holds each download whole: four of 7 MiB, and a fifth's room of 10 MiB would
    // pass 32.
    QTest::newRow("one address within its share") << std::size_t(256) << std::size_t(32) << 4;
}

// A client that downloads and reads nothing keeps what it asked for until the write deadline:
// whatever it holds, another address's fetch and download are served at once.
void test_replies::stalled_downloads_leave_others_served()
{
    QFETCH(std::size_t, replying);
    QFETCH(std::size_t, share);
    QFETCH(int, taken);
    running_service s([&](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.http.replying_bytes = replying << 20;
        o.http.address_replying_bytes = share << 20;
    });
    std::string cookie;
    QCOMPARE(msg(api(s, "/api/email_apply", "email_name=big&site=%40lapse.test", cookie)),
        QStringLiteral("申请成功"));
    QCOMPARE(send_over_smtp(s.service.smtp_port(), "big@lapse.test",
                 mail_with_attachment("big@lapse.test", 7 << 20)),
        250);
    const std::string link = link_of(s, "big", cookie);
    QVERIFY(!link.empty());

    std::vector<std::unique_ptr<client_from>> stalled;
    int served = 0;
    for (int i = 0; i < 8; ++i) { // a window of 4 KiB: each reply stays with the service
        stalled.push_back(std::make_unique<client_from>("127.0.1.2", s.service.api_port(), 4096));
        const int status = stalled.back()->status_of(get(link));
        QVERIFY2(status == 200 || status == 503, std::to_string(status).c_str());
        served += status == 200;
    }
    QCOMPARE(served, taken);

    const auto asked = std::chrono::steady_clock::now();
    QCOMPARE(msg(api(s, "/api/email_get", "email=big%40lapse.test", cookie)),
        QStringLiteral("获取邮件成功"));
    client_from other("127.0.2.3", s.service.api_port());
    const auto [status, body] = other.whole(get(link));
    QCOMPARE(status, 200);
    QCOMPARE(body.size(), std::size_t(7 << 20));
    QVERIFY(std::chrono::steady_clock::now() - asked < 5s);

    stalled.clear(); // what they held is given back as their connections go
    QTRY_VERIFY_WITH_TIMEOUT(
        client_from("127.0.1.2", s.service.api_port()).status_of(get(link)) == 200, 5000);
    for (int i = 0; i < taken; ++i) {
        stalled.push_back(std::make_unique<client_from>("127.0.1.2", s.service.api_port(), 4096));
        QCOMPARE(stalled.back()->status_of(get(link)), 200);
    }
}

// One address holding idle connections to the status listener takes its share of them: a scrape
// from elsewhere is still answered.
void test_replies::status_listener_keeps_room_for_others()
{
    running_service s([](companion_options &o) {
        o.own_networks = "192.0.2.0/24";
        o.status = true;
        o.status_port = 0;
    });
    std::vector<int> held;
    for (int i = 0; i < 70; ++i)
        held.push_back(connect_from("127.0.1.2", s.service.status_port()));
    QTest::qWait(200); // every one admitted or refused
    const int fd = connect_from("127.0.2.3", s.service.status_port());
    QVERIFY(fd >= 0);
    const std::string got = exchange_to_close(fd, get("/metrics"));
    QVERIFY2(got.rfind("HTTP/1.1 200", 0) == 0, got.substr(0, 200).c_str());
    QVERIFY(got.find("\nprocess_open_fds ") != std::string::npos);
    for (const int h : held)
        ::close(h);
}

// A client refused in a loop writes a few lines a minute, not one a request.
void test_replies::refusals_logged_at_a_bounded_rate()
{
    running_service s([](companion_options &o) { o.own_networks = "192.0.2.0/24"; });
    std::string owner;
    QCOMPARE(msg(api(s, "/api/email_apply", "email_name=held&site=%40lapse.test", owner)),
        QStringLiteral("申请成功"));
    const QString lines = logged_while([&] {
        client_from asking("127.0.1.2", s.service.api_port());
        for (int i = 0; i < 30; ++i)
            QCOMPARE(
                asking.whole(post("/api/email_apply", "email_name=held&site=%40lapse.test")).first,
                200);
    });
    QCOMPARE(lines.count("refused: taken"), 10);
}

QTEST_MAIN(test_replies)
#include "test_replies.moc"
