// The API over HTTPS: its two requests through the program's own client, then what a client
// writes byte for byte: framing, hostile requests, keep-alive, deadlines and replies in flight.
#include "store/mail_store.h"
#include "support/https_peer.h"
#include "support/raw_https.h"
#include "support/running_service.h"
#include "support/service_calls.h"
#include "support/store_calls.h"

#include <QtTest>

#include <csignal>

using nlohmann::json;
using namespace std::chrono_literals;

class test_http : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); } // raw clients write to closed peers
    void names_data();
    void names();
    void api_data();
    void api();
    void api_refuses_large_bodies_and_unknown_paths();
    void https_pipelined_requests_answered_in_order();
    void https_request_in_pieces_data();
    void https_request_in_pieces();
    void https_framing_data();
    void https_framing();
    void https_hostile_requests_data();
    void https_hostile_requests();
    void https_expect_continue();
    void https_reply_keeps_or_closes_data();
    void https_reply_keeps_or_closes();
    void https_deadlines();
    void https_stop_ends_waits_for_the_client();
    void fetch_replies_in_flight_share_a_budget();
    void fetch_reply_of_large_and_small_pieces_arrives_whole();
};

void test_http::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("letters and digits") << "Alice01" << true;
    QTest::newRow("dot, underscore, hyphen") << "a.b_c-d" << true;
    // The length limit from both sides: 64 is the last length accepted and 65 the first refused.
    QTest::newRow("64 characters") << QString(64, 'a') << true;
    QTest::newRow("65 characters") << QString(65, 'a') << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("space") << "a b" << false;
    QTest::newRow("at sign") << "a@b" << false;
    // Two characters, six bytes in UTF-8, so it is refused for what it contains and not for its
    // length.
    QTest::newRow("non-ASCII") << QStringLiteral("张三") << false;
}

void test_http::names()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(mail_store::valid_name(name.toStdString()), valid);
}

// `outcome` is the message of the row's first application. Only the granted row goes on to the
// fetches in `api()`.
void test_http::api_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("granted, lower case") << "@lapse.test"
                                         << "Alice"
                                         << "申请成功";
    QTest::newRow("another domain") << "@elsewhere.test"
                                    << "alice"
                                    << "不支持该邮箱域名";
    QTest::newRow("empty name") << "@lapse.test"
                                << ""
                                << "用户名须为1到64个英文字母、数字、点、下划线或连字符";
    QTest::newRow("a space") << "@lapse.test"
                             << "a b"
                             << "用户名须为1到64个英文字母、数字、点、下划线或连字符";
    // Holds only because `api()` has another client claim "held" before the row's own client
    // applies.
    QTest::newRow("taken by another session") << "@lapse.test"
                                              << "held"
                                              << "该用户名已被占用，请换一个";
}

void test_http::api()
{
    QFETCH(QString, site);
    QFETCH(QString, name);
    QFETCH(QString, outcome);
    running_service s;
    // Made for every row, though only the last one asks for this name. The client is a temporary,
    // and its claim has to outlast it.
    s.client()->apply("held");
    const auto client = s.client(site.toStdString());
    const json reply = client->apply(name.toStdString());
    QCOMPARE(msg(reply), outcome);
    if (outcome != QStringLiteral("申请成功"))
        return;
    QCOMPARE(reply["data"], json(name.toLower().toStdString() + "@lapse.test"));
    const std::string address = reply["data"];
    // A mailbox with no mail yet is told apart from one that the session may not read: the owner
    // gets the first message, a client with another session the second.
    QCOMPARE(msg(client->fetch(address)), QStringLiteral("服务器还未收到邮件"));
    QCOMPARE(msg(s.client()->fetch(address)), QStringLiteral("无权读取该邮箱"));
    QCOMPARE(
        msg(s.client()->apply(name.toStdString())), QStringLiteral("该用户名已被占用，请换一个"));

    deliver(s.service.mails(), { address }, { "one", "<b>1</b>", "a@b", address, 1 });
    // Fields left empty here must arrive as JSON null, not as empty strings, as the expected array
    // below spells out.
    deliver(s.service.mails(), { address }, { "two", {}, {}, {}, 2 });
    // Applying again must not empty the mailbox: the fetch after it still finds both mails, in the
    // order they were delivered.
    QCOMPARE(msg(client->apply(name.toStdString())), QStringLiteral("申请成功")); // same session
    const json fetched = client->fetch(address);
    QCOMPARE(msg(fetched), QStringLiteral("获取邮件成功"));
    QCOMPARE(fetched["data"],
        json::parse(
            R"([{"subject":"one","body":"<b>1</b>","from":"a@b","to":"alice@lapse.test","time":1},
                              {"subject":"two","body":null,"from":null,"to":null,"time":2}])"));
}

void test_http::api_refuses_large_bodies_and_unknown_paths()
{
    running_service s;
    httplib::SSLClient raw("127.0.0.1", s.service.api_port());
    // The test's own CA signs the service's certificate, so verification stays on and a failed
    // handshake shows up as an empty result.
    raw.set_ca_cert_path(cert_path("ca.pem").c_str());
    raw.enable_server_certificate_verification(true);
    raw.set_keep_alive(true); // the token checks below share one connection, as a poller's do
    const auto missing = raw.Get("/mail.html");
    // An httplib result is empty when no reply arrived, so it has to be tested before it is
    // dereferenced.
    QVERIFY(missing);
    QCOMPARE(missing->status, 404);
    QVERIFY(json::parse(missing->body).is_object());

    // 70 × 1024 = 71,680 bytes, which must be refused for size with a 413, whatever the form
    // holds.
    const auto big = raw.Post(
        "/api/email_apply", std::string(70 * 1024, 'a'), "application/x-www-form-urlencoded");
    QVERIFY(big);
    QCOMPARE(big->status, 413);

    const auto first = raw.Post(
        "/api/email_apply", "email_name=x&site=%40lapse.test", "application/x-www-form-urlencoded");
    QVERIFY(first);
    const std::string cookie = first->get_header_value("Set-Cookie");
    // Anchored at both ends, so a missing, added or reordered attribute fails as surely as a token
    // that isn't 64 lower-case hex digits.
    QVERIFY2(QRegularExpression(
                 "^lapse_session=[0-9a-f]{64}; HttpOnly; Secure; SameSite=Strict; Path=/$")
                 .match(QString::fromStdString(cookie))
                 .hasMatch(),
        cookie.c_str());

    // The token comes back and is kept; a forged one, a flipped digit away, is replaced each
    // time it is shown, also on the connection that has just shown the true one.
    const std::string token = cookie.substr(0, cookie.find(';'));
    std::string forged = token;
    // A last digit of 0 becomes 1 and any other becomes 0, so the result always differs from the
    // token and is still well-formed hex.
    forged.back() = forged.back() == '0' ? '1' : '0';
    const struct
    {
        std::string cookie;
        bool replaced;
        const char *msg;
    } shown[] = { { token, false, "服务器还未收到邮件" }, { forged, true, "无权读取该邮箱" },
        { forged, true, "无权读取该邮箱" }, { token, false, "服务器还未收到邮件" } };
    // `msg` is the row's text here and hides the helper function of that name, hence the reply is
    // parsed by hand.
    for (const auto &[sent, replaced, msg] : shown) {
        // The client keeps no cookies of its own: each request shows just the one given here, and
        // a replacement sent in a reply is not used for the next.
        const auto got = raw.Post("/api/email_get", { { "Cookie", sent } }, "email=x%40lapse.test",
            "application/x-www-form-urlencoded");
        QVERIFY(got);
        QCOMPARE(got->has_header("Set-Cookie"), replaced);
        QCOMPARE(json::parse(got->body)["msg"], json(msg));
    }
}

void test_http::https_pipelined_requests_answered_in_order()
{
    running_service s;
    tls_client raw(s.service.api_port());
    // Sent in one write, before any reply is read. The second request can't carry the first one's
    // cookie, so it asks for a mailbox that doesn't exist, whose message needs no session.
    raw.send(post("/api/email_apply", "email_name=pipe&site=%40lapse.test")
        + post("/api/email_get", "email=nobody%40lapse.test") + post("/nowhere", ""));
    const QString replies = QString::fromStdString(raw.read_replies(3));
    const int granted = replies.indexOf(QStringLiteral("申请成功"));
    const int unknown = replies.indexOf(QStringLiteral("邮箱不存在或已失效"));
    const int missing = replies.indexOf(QStringLiteral("没有这个接口"));
    // `indexOf` gives -1 for a text that isn't there, so this chain fails for a missing reply as
    // well as for one out of order.
    QVERIFY2(granted > 0 && unknown > granted && missing > unknown, qPrintable(replies));
}

// A request is read within the step that finds it whole; one that arrives in pieces, cut
// anywhere, or runs into the next one, is read on as the rest comes.
void test_http::https_request_in_pieces_data()
{
    QTest::addColumn<int>("cut"); // where the claim is cut, from its end when negative
    QTest::addColumn<bool>("next"); // the start of a second request comes with the claim's end
    const std::string claim = post("/api/email_apply", "email_name=pieces&site=%40lapse.test");
    const int blank = static_cast<int>(claim.find("\r\n\r\n"));
    QTest::newRow("in its request line") << 6 << false;
    QTest::newRow("before the blank line") << blank << false;
    QTest::newRow("the body apart") << blank + 4 << false;
    QTest::newRow("in the body") << -5 << false;
    QTest::newRow("whole, the next one begun") << static_cast<int>(claim.size()) << true;
    QTest::newRow("in the body, the next one begun") << -5 << true;
}

void test_http::https_request_in_pieces()
{
    QFETCH(int, cut);
    QFETCH(bool, next);
    running_service s;
    tls_client raw(s.service.api_port());
    const std::string claim = post("/api/email_apply", "email_name=pieces&site=%40lapse.test");
    const std::string fetch = post("/api/email_get", "email=nobody%40lapse.test");
    const std::size_t at = cut < 0 ? claim.size() + cut : static_cast<std::size_t>(cut);
    raw.send(claim.substr(0, at));
    QTest::qWait(50);
    raw.send(claim.substr(at) + (next ? fetch.substr(0, 10) : ""));
    if (next) {
        QTest::qWait(50);
        raw.send(fetch.substr(10));
    }
    const QString replies = QString::fromStdString(raw.read_replies(next ? 2 : 1));
    const int granted = replies.indexOf(QStringLiteral("申请成功"));
    QVERIFY2(granted > 0, qPrintable(replies));
    QVERIFY2(!next || replies.indexOf(QStringLiteral("邮箱不存在或已失效")) > granted,
        qPrintable(replies));
}

void test_http::https_framing_data()
{
    QTest::addColumn<QByteArray>("fields"); // of a fetch whose body hides a claim of "hidden"
    QTest::addColumn<QByteArray>("body"); // the fetch's body as it is sent, before the claim
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("claimed"); // whether the claim after the fetch ran
    // Chunk sizes are hexadecimal: 14 is 20, the length of "email=x%40lapse.test". The chunk of
    // size 0 and the blank line end the body.
    const QByteArray chunked = "14\r\nemail=x%40lapse.test\r\n0\r\n\r\n";
    QTest::newRow("chunked") << QByteArray("Host: x\r\nTransfer-Encoding: chunked\r\n") << chunked
                             << 200 << true;
    // With no body the form lacks its address, yet the status is 200: refusals by the API itself
    // are told in the JSON message.
    QTest::newRow("Content-Length")
        << QByteArray("Host: x\r\nContent-Length: 0\r\n") << QByteArray() << 200 << true;
    QTest::newRow("chunked, over two lines")
        << QByteArray("Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")
        << QByteArray() << 400 << false;
    // No body is sent in these rows, so the claim directly follows the head. A server that ignored
    // the coding and assumed an empty body would run it.
    for (const char *coding : { "gzip", "xchunked", "chunked, identity", "chunked;q=1", "" })
        QTest::newRow(coding) << QByteArray("Host: x\r\nTransfer-Encoding: ") + coding + "\r\n"
                              << QByteArray() << 400 << false;
    // With chunked last, the end of the body is clear, but the coding beneath it isn't supported:
    // hence 501 and not 400. The connection closes all the same.
    QTest::newRow("gzip, chunked")
        << QByteArray("Host: x\r\nTransfer-Encoding: gzip, chunked\r\n") << chunked << 501 << false;
    // The two disagree: the chunked body takes 31 bytes on the wire, so a length of 22 would end
    // it inside the chunk's data and leave the rest to be read as a request.
    QTest::newRow("chunked and Content-Length")
        << QByteArray("Host: x\r\nContent-Length: 22\r\nTransfer-Encoding: chunked\r\n") << chunked
        << 400 << false;
    QTest::newRow("no Host") << QByteArray("Content-Length: 0\r\n") << QByteArray() << 400 << false;
    QTest::newRow("two Hosts") << QByteArray("Host: x\r\nHost: y\r\nContent-Length: 0\r\n")
                               << QByteArray() << 400 << false;
}

// A head whose body's end is unclear, or without its Host, gets one 400 and the connection
// closes: nothing after it is read as a request.
void test_http::https_framing()
{
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(bool, claimed);
    running_service s;
    tls_client raw(s.service.api_port());
    // `fields` ends with its own line break, so the one added here makes the blank line that ends
    // the head.
    raw.send("POST /api/email_get HTTP/1.1\r\n" + fields.toStdString() + "\r\n" + body.toStdString()
        + post("/api/email_apply", "email_name=hidden&site=%40lapse.test"));
    // Two replies are asked for even where one is expected, so that an answer to the hidden claim
    // would be seen.
    const std::string replies = raw.read_replies(2);
    QVERIFY2(replies.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, replies.c_str());
    // The search starts at 1 to pass over the first reply's status line.
    QCOMPARE(replies.find("HTTP/1.1 ", 1) != std::string::npos, claimed);
    if (!claimed)
        QTRY_VERIFY_WITH_TIMEOUT(raw.gone(), 2000);
    // Asks the store itself, as a different session: "taken" means the hidden claim ran, "granted"
    // that it never did. It comes after the wait for the close, when a refused connection can no
    // longer run anything.
    QCOMPARE(claim(s.service.mails(), "another", "hidden"),
        claimed ? mail_store::claim_result::taken : mail_store::claim_result::granted);
}

void test_http::https_hostile_requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray fetch = "POST /api/email_get HTTP/1.1\r\nHost: x\r\n";
    const QByteArray chunked = fetch + "Transfer-Encoding: chunked\r\n\r\n";
    const QByteArray form = "14\r\nemail=x%40lapse.test\r\n";
    QTest::newRow("a trailer field past the parser's own field limit") << chunked + form
            + "0\r\nX-T: " + QByteArray(70000, 'a') + "\r\n\r\n" << 413;
    // Each field is only 17 bytes, but 2000 of them make 34,000: the trailer has to be bounded as
    // a whole, not field by field.
    QTest::newRow("a trailer of many small fields")
        << chunked + form + "0\r\n" + QByteArray("X-T: aaaaaaaaaa\r\n").repeated(2000) + "\r\n"
        << 413;
    QTest::newRow("a chunk extension of 1 MiB")
        << chunked + "14;x=" + QByteArray(1 << 20, 'a') + "\r\nemail=x%40lapse.test\r\n0\r\n\r\n"
        << 413;
    // Twelve chunks carry one byte of data each and over 1000 bytes of extension, so a limit on
    // the body alone, 12 bytes here, or on a single size line would miss them.
    QTest::newRow("small extensions past the head's budget in all") << chunked
            + QByteArray("1;x=" + QByteArray(1000, 'a') + "\r\ne\r\n").repeated(12)
            + "0\r\n\r\n" << 413;
    QTest::newRow("a small extension and trailer, ignored")
        << chunked + "14;name=value\r\nemail=x%40lapse.test\r\n0;last\r\nX-T: a\r\n\r\n"
        << 200;
    QTest::newRow("a target in absolute form") << QByteArray(
        "POST https://x/api/email_get HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "20\r\n\r\nemail=x%40lapse.test") << 200;
    QTest::newRow("an expectation other than 100-continue")
        << fetch + "Expect: 200-ok\r\nContent-Length: 20\r\n\r\nemail=x%40lapse.test" << 417;
}

// What a parser buffers or throws on is answered and bounded: the service lives, and answers the
// next client at once.
void test_http::https_hostile_requests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    running_service s;
    {
        // The block ends this connection before the next client connects, so the second one finds
        // the service as the hostile request left it.
        tls_client raw(s.service.api_port());
        raw.send(request.toStdString());
        const std::string reply = raw.read_replies(1);
        QVERIFY2(reply.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0) == 0, reply.c_str());
    }
    tls_client after(s.service.api_port());
    after.send(post("/api/email_apply", "email_name=after&site=%40lapse.test"));
    QVERIFY(after.read_replies(1).find("申请成功") != std::string::npos);
}

// A client that waits for 100 Continue before its body gets it at once, then the reply.
void test_http::https_expect_continue()
{
    running_service s;
    tls_client raw(s.service.api_port());
    const std::string form = "email_name=continued&site=%40lapse.test";
    // The length announces a body that is held back until the interim reply has come.
    raw.send("POST /api/email_apply HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             "Content-Length: "
        + std::to_string(form.size()) + "\r\n\r\n");
    std::string got;
    char chunk[256];
    // One read may return only part of the head, so pieces are gathered up to the blank line.
    while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(raw.ssl, chunk, sizeof chunk);
        QVERIFY2(n > 0, "closed, or no 100 Continue within 5 s");
        got.append(chunk, static_cast<std::size_t>(n));
    }
    // Compared whole: anything after the interim head would mean that the service answered before
    // it had the body.
    QCOMPARE(got, std::string("HTTP/1.1 100 Continue\r\n\r\n"));
    raw.send(form);
    const std::string reply = raw.read_replies(1);
    QVERIFY2(reply.find("申请成功") != std::string::npos, reply.c_str());
}

// The defaults differ by version: 1.1 stays open and 1.0 closes, both without a Connection field
// in the reply. Only a request that names the field gets one back.
void test_http::https_reply_keeps_or_closes_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("asked"); // the request's Connection field, "" for none
    QTest::addColumn<QString>("said"); // the reply's, "" for none
    QTest::addColumn<bool>("kept");
    QTest::newRow("1.1") << "HTTP/1.1"
                         << ""
                         << "" << true;
    QTest::newRow("1.1, close") << "HTTP/1.1"
                                << "close"
                                << "close" << false;
    QTest::newRow("1.0") << "HTTP/1.0"
                         << ""
                         << "" << false;
    QTest::newRow("1.0, keep-alive") << "HTTP/1.0"
                                     << "keep-alive"
                                     << "keep-alive" << true;
}

void test_http::https_reply_keeps_or_closes()
{
    QFETCH(QString, version);
    QFETCH(QString, asked);
    QFETCH(QString, said);
    QFETCH(bool, kept);
    running_service s;
    tls_client raw(s.service.api_port());
    const std::string body = "email=nobody%40lapse.test";
    const std::string request = "POST /api/email_get " + version.toStdString() + "\r\nHost: x\r\n"
        + (asked.isEmpty() ? "" : "Connection: " + asked.toStdString() + "\r\n")
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    raw.send(request);
    const std::string reply = raw.read_replies(1);
    const std::size_t end = reply.find("\r\n\r\n");
    QVERIFY2(end != std::string::npos, reply.c_str());
    // Cut before the blank line, so the last field has no line break after it. The checks below
    // therefore match the break in front of a field, never one behind it.
    const QString head = QString::fromStdString(reply.substr(0, end));
    const std::string content = reply.substr(end + 4);
    QVERIFY2(head.startsWith(version + " 200 OK\r\n"), qPrintable(head));
    QVERIFY(head.contains("\r\nContent-Type: application/json; charset=utf-8"));
    QVERIFY(head.contains("\r\nContent-Length: " + QString::number(content.size())));
    QCOMPARE(json::parse(content)["msg"], json("邮箱不存在或已失效"));
    const QRegularExpression connection("\r\nConnection: ([^\r]*)");
    // With no such field the capture is empty, which equals the "" of the rows that expect none.
    QCOMPARE(connection.match(head).captured(1), said);
    if (!kept) {
        QTRY_VERIFY_WITH_TIMEOUT(raw.gone(), 2000);
        return;
    }
    // Only a second answer on the same connection shows that it was really kept.
    raw.send(request);
    QVERIFY(raw.read_replies(1).find(version.toStdString() + " 200 OK") == 0);
}

void test_http::https_deadlines()
{
    running_service s([](companion_options &o) {
        o.http.handshake = 400ms;
        o.http.head = 400ms;
        o.http.keep_alive = 1s;
    });
    const int port = s.service.api_port();
    const auto waited = [](const auto since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - since);
    };
    const auto start = std::chrono::steady_clock::now();
    tls_client silent(port, false); // connected, never a handshake
    QTRY_VERIFY_WITH_TIMEOUT(silent.gone(), 1000);
    // Closing at once would pass the check above, so the wait has a lower bound too, 50 ms under
    // the deadline.
    QVERIFY(waited(start) >= 350ms);

    tls_client slow(port); // a request head a byte every 100 ms, cut at 400 ms in all
    const std::string head = post("/api/email_get", "email=x%40lapse.test");
    const auto first = std::chrono::steady_clock::now();
    // Each byte comes well within 400 ms of the last, so a deadline that began anew with every
    // byte would never fire. The request is far longer than 10 bytes, and sending it all would
    // take more than the second allowed below.
    for (std::size_t i = 0; i < head.size() && !slow.gone(); ++i) {
        slow.send(head.substr(i, 1));
        QTest::qWait(100);
    }
    QVERIFY2(waited(first) < 1000ms, std::to_string(waited(first).count()).c_str());

    tls_client kept(port); // kept alive between requests, for as long as it is told
    kept.send(post("/api/email_get", "email=x%40lapse.test"));
    QVERIFY(!kept.read_replies(1).empty());
    // Longer than the 400 ms for a head and shorter than the 1 s of keep-alive: an idle connection
    // must be measured against the second, not the first.
    QTest::qWait(600);
    QVERIFY(!kept.gone());
    kept.send(post("/api/email_get", "email=x%40lapse.test"));
    QVERIFY(kept.read_replies(1).find("HTTP/1.1 200") == 0);
    QTRY_VERIFY_WITH_TIMEOUT(kept.gone(), 2000);
}

// A stop ends every wait for a client at once, long before its deadline: before the handshake,
// between requests, inside a head and inside a body.
void test_http::https_stop_ends_waits_for_the_client()
{
    running_service s([](companion_options &o) {
        o.http.handshake = 60s;
        o.http.head = 60s;
        o.http.keep_alive = 60s;
    });
    const int port = s.service.api_port();
    const std::string fetch = post("/api/email_get", "email=x%40lapse.test");
    tls_client silent(port, false);
    tls_client idle(port);
    idle.send(fetch);
    QVERIFY(idle.read_replies(1).find("HTTP/1.1 200") == 0);
    tls_client in_head(port);
    in_head.send(fetch.substr(0, 20));
    tls_client in_body(port);
    in_body.send(fetch.substr(0, fetch.size() - 3));
    QTest::qWait(200);
    for (tls_client *waiting : { &silent, &idle, &in_head, &in_body })
        QVERIFY(!waiting->gone());
    s.service.stop();
    for (tls_client *waiting : { &silent, &idle, &in_head, &in_body })
        QTRY_VERIFY_WITH_TIMEOUT(waiting->gone(), 1000);
}

// A client that reads nothing holds its reply; past the budget of replies in flight, a fetch
// waits a moment for room, then is told the service is unavailable.
void test_http::fetch_replies_in_flight_share_a_budget()
{
    running_service s([](companion_options &o) {
        o.reply.reply_bytes = 16 << 20;
        o.http.replying_bytes = 20 << 20; // one large reply leaves no room for another
    });
    tls_client owner(s.service.api_port());
    owner.send(post("/api/email_apply", "email_name=big&site=%40lapse.test"));
    const std::string granted = owner.read_replies(1);
    const std::size_t at = granted.find("lapse_session=");
    QVERIFY(at != std::string::npos);
    const std::string cookie = granted.substr(at, granted.find(';', at) - at);
    // Two mailboxes, since the replies of one share its mails and count them once.
    owner.send(post("/api/email_apply", "email_name=big2&site=%40lapse.test", cookie));
    QVERIFY(owner.read_replies(1).find("申请成功") != std::string::npos);
    for (const char *to : { "big@lapse.test", "big2@lapse.test" })
        for (int i = 0; i < 12; ++i) // some 12 MiB served, more than the sockets' buffers take
            deliver(s.service.mails(), { to },
                { "big", std::string((1 << 20) - 4096, 'x'), {}, {}, i });
    const std::string stalled_fetch = post("/api/email_get", "email=big%40lapse.test", cookie);
    const std::string fetch = post("/api/email_get", "email=big2%40lapse.test", cookie);
    const auto unavailable = json("服务暂时不可用，请稍后再试");

    // Patient clients: a loop that makes a reply of 12 MiB under a sanitizer takes seconds, and a
    // connection may have to wait for it.
    auto stalled = std::make_unique<tls_client>(s.service.api_port(), true, 60);
    stalled->send(stalled_fetch); // and reads nothing
    QTest::qWait(200);
    tls_client other(s.service.api_port(), true, 60);
    const auto asked = std::chrono::steady_clock::now();
    other.send(fetch);
    QCOMPARE(json::parse(whole_reply(other))["msg"], unavailable);
    QVERIFY(std::chrono::steady_clock::now() - asked >= 250ms); // it waited for room first

    other.send(fetch); // the stalled client goes while this one waits: it gets its mails
    QTest::qWait(100);
    stalled.reset();
    const json fetched = json::parse(whole_reply(other));
    QCOMPARE(fetched["msg"], json("获取邮件成功"));
    QCOMPARE(fetched["data"].size(), size_t(12));
}

// A reply's small mails are copied into its records and its large ones sent from the store: in
// any order of the two, what arrives is every mail, whole and in its place.
void test_http::fetch_reply_of_large_and_small_pieces_arrives_whole()
{
    running_service s;
    std::string cookie;
    // The `::` is needed: inside the class, plain `api` is the test slot. The cookie goes in empty
    // and serves the fetch below, which must be in the same session.
    QCOMPARE(msg(::api(s, "/api/email_apply", "email_name=mixed&site=%40lapse.test", cookie)),
        QString("申请成功"));
    // The 95 printable ASCII characters, among them the quote and the backslash, which JSON has to
    // escape.
    std::string every_char;
    for (int c = 0x20; c < 0x7f; ++c)
        every_char += char(c);
    // Small and large bodies in an order that has each kind follow itself and the other: small to
    // large, large to small, small to small, large to large.
    const std::vector<std::string> bodies { "small", std::string(20000, 'y'), "<b>&amp;</b>",
        every_char, std::string(300000, '<'), std::string(17000, 'z'), "last" };
    for (std::size_t i = 0; i < bodies.size(); ++i)
        deliver(s.service.mails(), { "mixed@lapse.test" },
            { "mail " + std::to_string(i), bodies[i], "a@example.com", {}, std::int64_t(i) });
    const json reply = ::api(s, "/api/email_get", "email=mixed%40lapse.test", cookie);
    QCOMPARE(msg(reply), QString("获取邮件成功"));
    // Checked before the loop, since indexing a constant JSON array past its end is undefined.
    QCOMPARE(reply["data"].size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        QCOMPARE(reply["data"][i]["subject"], json("mail " + std::to_string(i)));
        // Prints the mail's index on failure, where a comparison macro would try to print the
        // bodies.
        QVERIFY2(reply["data"][i]["body"] == json(bodies[i]), qPrintable(QString::number(i)));
        QVERIFY(reply["data"][i]["to"].is_null());
    }
}

// The class is declared in a source file, so the code that moc generates for it has to be included
// here, after the declaration.
QTEST_MAIN(test_http)
#include "test_http.moc"
