// The service protocol through the real HTTPS client against the HTTPS test peer.
#include "request_form.h"
#include "service_client.h"
#include "service_settings.h"
#include "support/https_peer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

// Lets scripted replies be stored in a test table's columns and fetched from them. It has to stand
// at global scope, before the first `addColumn<scripted_reply>`.
Q_DECLARE_METATYPE(scripted_reply)

namespace {
// Trusts the test CA alone, so a connection succeeds only with a certificate issued under it.
// Limits not given keep their defaults.
service_settings peer_settings(const https_peer &peer, request_limits limits = {})
{
    return { peer.host(), "@lapse.test", read_text(cert_path("ca.pem")), limits };
}

// Runs one call and returns the failure's description, or "" when it succeeded.
template<typename Call> QString failure_of(Call call)
{
    // Only `mailbox_error` counts as a failure to describe. Any other exception passes through and
    // fails the test, so a wrong exception type does not go unnoticed.
    try {
        call();
    } catch (const mailbox_error &e) {
        return QString::fromStdString(e.what());
    }
    return {};
}
} // namespace

// Puts the client through its paces against a scripted peer on the same machine, with real TLS and
// HTTP in between. Most tests follow one path: script the peer's answer for a path, build a client
// with the test CA and chosen limits, make a call through `failure_of`, then compare the failure
// text and what the peer recorded. Form encoding and reply parsing are also tested alone, without
// a connection. Each networked test creates its own peer, so request counts start from zero.
class test_protocol : public QObject
{
    Q_OBJECT

private slots:
    void form_bodies_data();
    void form_bodies();
    void reading_replies_data();
    void reading_replies();
    void requests_carry_the_fixed_headers_and_forms();
    void status_is_not_examined();
    void error_pages_name_address_and_status_data();
    void error_pages_name_address_and_status();
    void cookies_come_back_on_one_connection();
    void refused_peers_never_see_a_request_data();
    void refused_peers_never_see_a_request();
    void closed_port_fails();
    void stalled_peer_fails_at_the_silence_limit();
    void silence_is_measured_in_bytes_data();
    void silence_is_measured_in_bytes();
    void compressed_replies_data();
    void compressed_replies();
    void broken_replies_fail_data();
    void broken_replies_fail();
    void interrupt_ends_a_stalled_request();
};

void test_protocol::form_bodies_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("body");
    QTest::newRow("plain") << "alice01"
                           << "email_name=alice01&site=%40lapse.test";
    // An empty name still yields its field, with nothing after the equals sign.
    QTest::newRow("empty") << ""
                           << "email_name=&site=%40lapse.test";
    // A space becomes "+", at the ends too: nothing is trimmed.
    QTest::newRow("spaces") << " a b "
                            << "email_name=+a+b+&site=%40lapse.test";
    // The characters that have a meaning in a form are escaped, the plus sign among them, since a
    // bare "+" would be read back as a space.
    QTest::newRow("form syntax") << "a&b=c+d%e"
                                 << "email_name=a%26b%3Dc%2Bd%25e&site=%40lapse.test";
    QTest::newRow("kept as is") << "*-._AZaz09"
                                << "email_name=*-._AZaz09&site=%40lapse.test";
    // The tilde is escaped, as form encoding asks, although general URL encoding leaves it alone.
    // An ordinary URL escaper would therefore not pass this row.
    QTest::newRow("tilde and slash") << "~/"
                                     << "email_name=%7E%2F&site=%40lapse.test";
    // Escapes are made of the UTF-8 bytes: three for each Chinese character and two for the
    // accented letter.
    QTest::newRow("non-ASCII") << QStringLiteral("张三é")
                               << "email_name=%E5%BC%A0%E4%B8%89%C3%A9&site=%40lapse.test";
}

void test_protocol::form_bodies()
{
    QFETCH(QString, name);
    QFETCH(QString, body);
    const std::string form
        = form_encode({ { "email_name", name.toStdString() }, { "site", "@lapse.test" } });
    QCOMPARE(QString::fromStdString(form), body);
}

void test_protocol::reading_replies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("failure"); // the start of the description, or "" for a good reply
    QTest::newRow("object") << QByteArray(R"({"msg":"x"})") << "";
    // A missing "msg" is no failure at this level; reading only requires a JSON object.
    QTest::newRow("object without msg") << QByteArray(R"({"data":[]})") << "";
    QTest::newRow("html") << QByteArray("<html>502</html>") << "reply is not JSON";
    QTest::newRow("empty") << QByteArray() << "reply is not JSON";
    // The byte 0xff cannot occur in UTF-8. It must be refused here, before the text gets into
    // anything that expects valid UTF-8.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"msg\":\"\xff\"}") << "reply is not JSON";
    // The syntax is correct, but 1e400 is beyond the largest double, about 1.8e308.
    QTest::newRow("number beyond a double")
        << QByteArray(R"({"time":1e400})") << "reply is not JSON";
    QTest::newRow("array") << QByteArray("[]") << "reply is not a JSON object but array";
    QTest::newRow("text") << QByteArray("\"ok\"") << "reply is not a JSON object but string";
    QTest::newRow("null") << QByteArray("null") << "reply is not a JSON object but null";
    // The brackets are never closed, yet the complaint is about depth: the limit strikes on the
    // way down, before the parser meets the end of the text.
    QTest::newRow("deep array") << QByteArray(100000, '[') << "reply is nested deeper than 64";
    // The object is a level of its own, so 64 arrays inside it make 65, one too many for the limit
    // of 64 passed below.
    QTest::newRow("deep object") << QByteArray(R"({"data":)") + QByteArray(64, '[')
            + QByteArray(64, ']')
            + '}' << "reply is nested deeper than 64";
    // One object and 62 arrays make 63 levels, inside the limit.
    QTest::newRow("just deep enough")
        << QByteArray(R"({"data":)") + QByteArray(62, '[') + QByteArray(62, ']') + '}' << "";
}

void test_protocol::reading_replies()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    const QString got = failure_of([&] { read_reply(body.toStdString(), 64); });
    if (failure.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.startsWith(failure), qPrintable(got));
    // Descriptions stay on one line whatever the reply contained.
    QVERIFY(!got.contains('\n'));
}

void test_protocol::requests_carry_the_fixed_headers_and_forms()
{
    https_peer peer;
    service_client client(peer_settings(peer), make_headers(peer.host()));
    // The name holds a space and an ampersand, so the recorded body shows that the client really
    // sends encoded forms. The two calls differ in path and field name but must share their
    // headers.
    client.apply("a b&c");
    client.fetch("a@lapse.test");

    const auto seen = peer.requests();
    QCOMPARE(seen.size(), size_t(2));
    QCOMPARE(seen[0].path, std::string("/api/email_apply"));
    QCOMPARE(seen[0].body, std::string("email_name=a+b%26c&site=%40lapse.test"));
    QCOMPARE(seen[1].path, std::string("/api/email_get"));
    QCOMPARE(seen[1].body, std::string("email=a%40lapse.test"));
    const std::string origin = "https://" + peer.host();
    for (const recorded_request &r : seen) {
        QCOMPARE(r.method, std::string("POST"));
        // These values are compared exactly and must occur once each, so a header that libcurl
        // adds next to the client's own would show up as a count of 2.
        const std::map<std::string, std::string> expected = {
            { "Host", peer.host() },
            { "Origin", origin },
            { "Referer", origin + "/mail.html" },
            { "User-Agent",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                "Chrome/79.0.3945.88 Safari/537.36" },
            { "Content-Type", "application/x-www-form-urlencoded" },
            { "Content-Length", std::to_string(r.body.size()) },
        };
        for (const auto &[name, value] : expected) {
            QCOMPARE(r.headers.count(name), size_t(1));
            QCOMPARE(r.headers.find(name)->second, value);
        }
        // libcurl can add "Expect: 100-continue" to a POST by itself, which would make it wait for
        // an interim answer before sending the body.
        QCOMPARE(r.headers.count("Expect"), size_t(0));
        // libcurl's own, like the content type: whatever it can decode
        QCOMPARE(r.headers.count("Accept-Encoding"), size_t(1));
        QVERIFY(r.headers.find("Accept-Encoding")->second.find("gzip") != std::string::npos);
        // The peer has set no cookie, so the second request must not carry one either.
        QCOMPARE(r.headers.count("Cookie"), size_t(0));
    }
}

void test_protocol::status_is_not_examined()
{
    https_peer peer;
    // A well-formed reply is accepted even with status 500; what counts is the message in it.
    peer.script("/api/email_apply",
        { reply_with(json({ { "msg", "申请成功" }, { "data", "a@x" } }).dump(), 500) });
    service_client client(peer_settings(peer), make_headers(peer.host()));
    const json reply = client.apply("a");
    QCOMPARE(QString::fromStdString(message_of(reply)), QStringLiteral("申请成功"));
    // A "msg" that is not a string reads as an empty message instead of raising an error.
    QCOMPARE(message_of(json::parse(R"({"msg":7})")), std::string());
}

void test_protocol::error_pages_name_address_and_status_data()
{
    QTest::addColumn<scripted_reply>("page"); // what the peer answers
    QTest::addColumn<QString>("failure"); // what the client reports after the address
    // nginx's own pages, and a body that is not JSON under a success status
    for (int status : { 301, 302, 308, 404, 413, 500, 502, 503, 504 }) {
        const std::string code = std::to_string(status);
        scripted_reply page = reply_with("<html>\r\n<head><title>" + code
                + "</title></head>\r\n<body><center><h1>" + code
                + "</h1></center><hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n",
            status);
        page.content_type = "text/html";
        // The redirects name a target, so that a client willing to follow them would have
        // somewhere to go. 301 / 100 is 3 in integer division, as for 302 and 308.
        if (status / 100 == 3)
            page.headers = { { "Location", "/moved" } };
        // The row ends in a colon and a space because the reason for the parse failure follows,
        // and its wording is left open.
        QTest::addRow("%d page", status)
            << page << "HTTP " + QString::number(status) + ": reply is not JSON: ";
    }
    // Valid JSON of the wrong type is reported with address and status as well, so the prefix does
    // not depend on the parse having failed.
    scripted_reply array = reply_with("[]");
    array.content_type = "text/html";
    QTest::newRow("array under 200") << array << "HTTP 200: reply is not a JSON object but array";
}

void test_protocol::error_pages_name_address_and_status()
{
    QFETCH(scripted_reply, page);
    QFETCH(QString, failure);
    https_peer peer;
    peer.script("/api/email_get", { page });
    service_client client(peer_settings(peer), make_headers(peer.host()));
    const QString got = failure_of([&] { client.fetch("a@x"); });
    const QString where = QString::fromStdString("https://" + peer.host() + "/api/email_get");
    QVERIFY2(got.startsWith(where + ": " + failure), qPrintable(got));
    // The pages contain line breaks, which must not get into the description.
    QVERIFY(!got.contains('\n'));
    QCOMPARE(peer.requests().size(), size_t(1)); // no redirect is followed
}

void test_protocol::cookies_come_back_on_one_connection()
{
    https_peer peer;
    scripted_reply applied = reply_with(json({ { "msg", "申请成功" }, { "data", "a@x" } }).dump());
    applied.set_cookie = "session=s3cr3t; Path=/; Secure; HttpOnly";
    // One reply for each of the two claims; only the first sets the cookie. The fetches between
    // them are not scripted and get whatever the peer answers by default.
    peer.script("/api/email_apply", { applied, reply_with(R"({"msg":"申请成功"})") });
    service_client client(peer_settings(peer), make_headers(peer.host()));
    client.apply("a");
    for (int i = 0; i < 3; ++i)
        client.fetch("a@x");
    client.apply("b");

    const auto seen = peer.requests();
    QCOMPARE(seen.size(), size_t(5));
    // Starts at 1 because the first request went out before there was a cookie. Later ones return
    // just the name and value, without the attributes, and over the first request's connection,
    // which spares a new handshake.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        QCOMPARE(seen[i].headers.count("Cookie"), size_t(1));
        QCOMPARE(seen[i].headers.find("Cookie")->second, std::string("session=s3cr3t"));
        QCOMPARE(seen[i].connection, seen[0].connection);
    }
}

void test_protocol::refused_peers_never_see_a_request_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("failure");
    // Each certificate is wrong in one respect, and the text shows that the client refused it for
    // that very reason.
    QTest::newRow("untrusted CA") << "untrusted"
                                  << "SSL certificate problem: unable to get local issuer";
    QTest::newRow("wrong host name") << "otherhost"
                                     << "SSL: no alternative certificate subject name";
    QTest::newRow("expired") << "expired"
                             << "SSL certificate problem: certificate has expired";
}

void test_protocol::refused_peers_never_see_a_request()
{
    QFETCH(QString, cert);
    QFETCH(QString, failure);
    https_peer peer(cert.toStdString());
    service_client client(peer_settings(peer), make_headers(peer.host()));
    const QString got = failure_of([&] { client.apply("a"); });
    QVERIFY2(got.contains(failure), qPrintable(got));
    // The certificate is judged during the handshake, so a refused peer learns nothing of the name
    // that was being claimed.
    QVERIFY(peer.requests().empty());
}

void test_protocol::closed_port_fails()
{
    std::string host;
    {
        // The peer lives only inside this block. Once it is destroyed, nothing listens on its
        // port, while the address remains valid to try.
        https_peer gone;
        host = gone.host();
    }
    request_limits limits;
    // Bounds the attempt in case the connection is neither accepted nor refused.
    limits.connect = 1s;
    service_client client(
        { host, "@x", read_text(cert_path("ca.pem")), limits }, make_headers(host));
    const QString got = failure_of([&] { client.apply("a"); });
    QVERIFY2(got.contains("Couldn't connect to server"), qPrintable(got));

    // The ending ".invalid" is reserved and never resolves, so this reaches the failure of name
    // lookup and not that of connecting.
    service_client nowhere({ "no-such-host.invalid", "@x", "", limits }, make_headers("x"));
    const QString unresolved = failure_of([&] { nowhere.apply("a"); });
    QVERIFY2(unresolved.contains("resolve"), qPrintable(unresolved));
}

void test_protocol::stalled_peer_fails_at_the_silence_limit()
{
    https_peer peer;
    scripted_reply stalled;
    // Far longer than the silence limit below, so the call can only end in time if the client
    // gives up by itself.
    stalled.delay = 30s;
    peer.script("/api/email_get", { stalled });
    request_limits limits;
    limits.silence = 300ms;
    service_client client(peer_settings(peer, limits), make_headers(peer.host()));
    QElapsedTimer clock;
    clock.start();
    const QString got = failure_of([&] { client.fetch("a@x"); });
    QVERIFY2(got.endsWith("nothing received for 300 ms"), qPrintable(got));
    // The lower bound shows that the client waits out the full 300 ms, the upper one that it stops
    // within a second after that.
    QVERIFY2(clock.elapsed() >= 300 && clock.elapsed() < 1300,
        qPrintable(QString::number(clock.elapsed())));
}

// The program's limits scaled down twentyfold: silence 20 s to 1 s, total 60 s to 3 s, a piece
// every second to one every 50 ms.
void test_protocol::silence_is_measured_in_bytes_data()
{
    QTest::addColumn<int>("every"); // ms between two 10-byte pieces of the body
    QTest::addColumn<QString>("failure");
    // 400 bytes in pieces of 10 are 40 pieces, about 2 seconds at 50 ms. That is twice the silence
    // limit, but no single gap comes near it, and the total of 3 seconds is not reached.
    QTest::newRow("10 bytes a second for 40 s") << 50 << "";
    // One gap of 1500 ms is longer than the limit of 1000 ms. The status has arrived by then, so
    // the description contains it.
    QTest::newRow("10 bytes every 30 s") << 1500 << ": HTTP 200: nothing received for 1000 ms";
}

void test_protocol::silence_is_measured_in_bytes()
{
    QFETCH(int, every);
    QFETCH(QString, failure);
    https_peer peer;
    const std::string body = R"({"msg":"x"})";
    // Pads the 11-byte object with 389 spaces. White space after a JSON value is allowed, so the
    // reply stays valid and only its timing matters.
    scripted_reply trickled = reply_with(body + std::string(400 - body.size(), ' '));
    trickled.trickle = 10;
    trickled.trickle_every = std::chrono::milliseconds(every);
    peer.script("/api/email_get", { trickled });
    request_limits limits;
    limits.silence = 1s;
    limits.total = 3s;
    service_client client(peer_settings(peer, limits), make_headers(peer.host()));
    QElapsedTimer clock;
    clock.start();
    const QString got = failure_of([&] { client.fetch("a@x"); });
    if (failure.isEmpty()) {
        QCOMPARE(got, QString());
        // Shows that the transfer really outlasted the silence limit. Had the body come at once,
        // success would prove nothing; 1900 leaves a little room below the nominal 2000 ms.
        QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
    } else {
        QVERIFY2(got.endsWith(failure), qPrintable(got));
    }
}

void test_protocol::compressed_replies_data()
{
    QTest::addColumn<QByteArray>("decoded");
    QTest::addColumn<QString>("failure");
    const QByteArray object = R"({"msg":"获取邮件成功","data":[]})";
    QTest::newRow("small object") << object << "";
    // Padded to exactly 8 << 20 = 8388608 bytes, the largest size accepted. The next row has one
    // byte more and is refused, which fixes the limit to the byte.
    QTest::newRow("8 MiB when decoded")
        << object + QByteArray((8 << 20) - object.size(), ' ') << "";
    QTest::newRow("one byte more") << object + QByteArray((8 << 20) - object.size() + 1, ' ')
                                   << "HTTP 200: reply larger than 8388608 bytes";
    // Small on the wire but huge when decoded, so the limit has to apply to the decoded bytes. The
    // padding keeps the JSON valid, leaving size as the only ground for refusal.
    QTest::newRow("bomb: 100 MiB in 100 KiB")
        << object + QByteArray(100 << 20, ' ') << "HTTP 200: reply larger than 8388608 bytes";
}

void test_protocol::compressed_replies()
{
    QFETCH(QByteArray, decoded);
    QFETCH(QString, failure);
    https_peer peer;
    // The body is compressed here and labelled in the header below; decoding it is left to the
    // client.
    scripted_reply reply = reply_with(gzip(decoded.toStdString()));
    reply.headers = { { "Content-Encoding", "gzip" } };
    peer.script("/api/email_get", { reply });
    service_client client(peer_settings(peer), make_headers(peer.host()));
    json got;
    const QString failed = failure_of([&] { got = client.fetch("a@x"); });
    if (failure.isEmpty()) {
        QCOMPARE(failed, QString());
        QCOMPARE(QString::fromStdString(message_of(got)), QStringLiteral("获取邮件成功"));
    } else {
        QVERIFY2(failed.endsWith(failure), qPrintable(failed));
    }
}

void test_protocol::broken_replies_fail_data()
{
    QTest::addColumn<scripted_reply>("reply"); // what the peer answers
    QTest::addColumn<QString>("failure"); // what the client must report
    // 9 << 20 is 9437184 bytes, above the limit of 8388608.
    scripted_reply sized = reply_with(std::string(9 << 20, ' '));
    // A chunked body does not announce its size, so the limit has to be noticed while the data
    // arrives and not from Content-Length.
    scripted_reply chunked = sized;
    chunked.chunked = true;
    // The JSON is valid, so the failure can only come from the transfer being cut off.
    scripted_reply dropped = reply_with(R"({"msg":"获取邮件成功","data":[]})");
    dropped.drop = true;
    QTest::newRow("9 MiB with its length") << sized << "reply larger than 8388608 bytes";
    QTest::newRow("9 MiB chunked") << chunked << "reply larger than 8388608 bytes";
    QTest::newRow("connection dropped in the body") << dropped << "transfer closed";
    // Two million bytes are well under the size limit, so it is the depth that stops this one. It
    // also shows that the client itself applies the 64 levels which the parsing test passes by
    // hand.
    QTest::newRow("nested a million levels")
        << reply_with(std::string(1000000, '[') + std::string(1000000, ']'))
        << "reply is nested deeper than 64 levels";
}

void test_protocol::broken_replies_fail()
{
    QFETCH(scripted_reply, reply);
    QFETCH(QString, failure);
    https_peer peer;
    peer.script("/api/email_get", { reply });
    service_client client(peer_settings(peer), make_headers(peer.host()));
    const QString got = failure_of([&] { client.fetch("a@x"); });
    // Searches anywhere in the text, since the address comes before the reason and details may
    // come after it.
    QVERIFY2(got.contains(failure), qPrintable(got));
}

void test_protocol::interrupt_ends_a_stalled_request()
{
    https_peer peer;
    scripted_reply stalled;
    stalled.delay = 30s;
    peer.script("/api/email_get", { stalled });
    service_client client(peer_settings(peer), make_headers(peer.host()));
    QString got;
    // The call blocks, so it gets a thread of its own and leaves this one free to interrupt it.
    std::thread caller([&] { got = failure_of([&] { client.fetch("a@x"); }); });
    // Waits until the peer has the request. Interrupting earlier could come before the call had
    // started, and the test would not show that a request under way is ended.
    QVERIFY(peer.wait_for(1));
    QElapsedTimer clock;
    clock.start();
    client.interrupt();
    // The join must come before `got` is read, because the other thread writes to it.
    caller.join();
    // far inside every time-out: the request ended because it was told to
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(got.endsWith("request interrupted"), qPrintable(got));
    // An interrupt lasts: a later call on the same client fails too, and the count of one below
    // shows that it never reached the peer.
    QVERIFY(failure_of([&] { client.apply("a"); }).endsWith("request interrupted"));
    QCOMPARE(peer.requests().size(), size_t(1));
}

// These tests need no windows, so they run with a QCoreApplication and require no display.
QTEST_GUILESS_MAIN(test_protocol)
#include "test_protocol.moc"
