// The fetch reply's budget: never over its bytes, long texts cut visibly, the newest mails served
// first, the order oldest first; the stored objects joined into exactly the JSON a dump of the
// whole reply gives.
#include "http/fetch_reply.h"

#include <QtTest>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {
json dumped_reply(const json &data)
{
    return json { { "msg", "获取邮件成功" }, { "data", data } };
}

std::size_t reply_size(const json &data)
{
    return dumped_reply(data).dump(-1, ' ', false, json::error_handler_t::replace).size();
}

parsed_mail mail_with_body(std::string body, std::int64_t time)
{
    return { "subject " + std::to_string(time), std::move(body), "a@example.com", "b@lapse.test",
        time };
}

// The mails as intake keeps them (cut to the limits) and the store hands them over.
std::vector<mail_ptr> shared(const std::vector<parsed_mail> &mails, const reply_limits &limits = {})
{
    std::vector<mail_ptr> out;
    for (const parsed_mail &mail : mails)
        out.push_back(std::make_shared<stored_mail>(stored_form(served_form(mail, limits))));
    return out;
}

// The reply's `data`, once the reply is checked to be JSON of the one form the program reads.
json mails_within_budget(const std::vector<mail_ptr> &mails, const reply_limits &limits)
{
    const std::string reply = joined(fetch_reply(mails, limits));
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object() || parsed.size() != 2 || parsed.value("msg", "") != "获取邮件成功"
        || !parsed["data"].is_array())
        throw std::runtime_error("not a fetch reply: " + reply.substr(0, 200));
    if (reply.size() > limits.reply_bytes)
        throw std::runtime_error("a reply over its budget");
    return parsed["data"];
}

const char *cut_mark = "……（此邮件过长，已省略后面约 ";
} // namespace

class test_reply_budget : public QObject
{
    Q_OBJECT

private slots:
    void small_mails_whole_and_in_order();
    void limits_hold_for_any_mails_data();
    void limits_hold_for_any_mails();
    void cut_is_visible();
    void newest_first_when_too_many();
    void joined_as_a_whole_dump_would_be_data();
    void joined_as_a_whole_dump_would_be();
    void every_budget_serves_whole_mails();
};

void test_reply_budget::small_mails_whole_and_in_order()
{
    const json data = mails_within_budget(
        shared({ { "one", "<b>1</b>", "a@b", "c@d", 1 }, { "two", {}, {}, {}, 2 } }), {});
    QCOMPARE(
        data, json::parse(R"([{"subject":"one","body":"<b>1</b>","from":"a@b","to":"c@d","time":1},
                        {"subject":"two","body":null,"from":null,"to":null,"time":2}])"));
}

void test_reply_budget::limits_hold_for_any_mails_data()
{
    QTest::addColumn<ulong>("reply_bytes");
    QTest::addColumn<ulong>("body_bytes");
    QTest::addColumn<QByteArray>("large_body"); // of the first of two mails; the second is small
    QTest::addColumn<QByteArray>("large_subject");
    const int limit = 10 << 20; // the service's SMTP size limit
    const ulong reply = 4 << 20, body = 1 << 20;
    QTest::newRow("a mail of '<' at the size limit")
        << reply << body << QByteArray(limit, '<') << QByteArray("s");
    QTest::newRow("escaped plain text of '<'")
        << reply << body << QByteArray("&lt;").repeated(limit / 4) << QByteArray("s");
    QTest::newRow("control bytes, six each when escaped")
        << reply << body << QByteArray(2 << 20, '\x01') << QByteArray("s");
    QTest::newRow("a subject of 5 MiB")
        << reply << body << QByteArray("x") << QByteArray(5 << 20, '"');
    QTest::newRow("bytes that are no UTF-8")
        << reply << body << QByteArray(3 << 20, '\xff') << QByteArray("s");
    QTest::newRow("a budget smaller than one body")
        << ulong(3000) << body << QByteArray(100000, 'a') << QByteArray("s");
}

void test_reply_budget::limits_hold_for_any_mails()
{
    QFETCH(ulong, reply_bytes);
    QFETCH(ulong, body_bytes);
    QFETCH(QByteArray, large_body);
    QFETCH(QByteArray, large_subject);
    const std::string body = large_body.toStdString();
    reply_limits limits;
    limits.reply_bytes = reply_bytes;
    limits.body_bytes = body_bytes;
    parsed_mail large = mail_with_body(body, 1);
    large.subject = large_subject.toStdString();
    const json data
        = mails_within_budget(shared({ large, mail_with_body("small", 2) }, limits), limits);
    QVERIFY2(reply_size(data) <= reply_bytes, qPrintable(QString::number(reply_size(data))));
    QVERIFY(!data.empty());
    QCOMPARE(data.back()["body"].get<std::string>().find("small") != std::string::npos, true);
    if (data.size() == 2) {
        const std::string served = data.front()["body"];
        QVERIFY(served.size() < body.size() || served == body);
        QVERIFY(served == body || served.find(cut_mark) != std::string::npos);
        QVERIFY(json(served).dump().size() <= body_bytes + 2);
        QVERIFY(data.front()["subject"].dump().size() <= limits.header_bytes + 2);
    } else { // the small one says that the large one was left out
        QVERIFY(data.back()["body"].get<std::string>().find("较早的 1 封邮件未显示")
            != std::string::npos);
    }
}

// Every budget over a range, so that a cut lands at every place of the pattern once: inside a
// tag, an entity, a comment, a style block and a character.
void test_reply_budget::cut_is_visible()
{
    std::string body;
    while (body.size() < 5000)
        body += "<b>你好</b>&amp;<!-- c --><style>p{}</style>";
    for (std::size_t budget = 300; budget <= 1300; ++budget) {
        reply_limits limits;
        limits.body_bytes = budget;
        const json data = mails_within_budget(shared({ mail_with_body(body, 1) }, limits), limits);
        const std::string served = data[0]["body"];
        const std::string at = "at a budget of " + std::to_string(budget);
        const std::size_t mark = served.find("<br>……（此邮件过长，已省略后面约 ");
        QVERIFY2(mark != std::string::npos, at.c_str());
        const std::string kept = served.substr(0, mark);
        QVERIFY2(body.compare(0, kept.size(), kept) == 0, at.c_str());
        QVERIFY2(QString::fromStdString(kept).toStdString() == kept, at.c_str()); // whole UTF-8
        QVERIFY2(
            std::count(kept.begin(), kept.end(), '<') == std::count(kept.begin(), kept.end(), '>'),
            at.c_str());
        QVERIFY2(
            kept.rfind('&') == std::string::npos || kept.rfind('&') < kept.rfind(';'), at.c_str());
        QVERIFY2(kept.rfind("<style>") == std::string::npos
                || kept.rfind("<style>") < kept.rfind("</style>"),
            at.c_str());
        QVERIFY2(kept.rfind("<!--") == std::string::npos || kept.rfind("<!--") < kept.rfind("-->"),
            at.c_str());
        QVERIFY2(served.size() <= budget, at.c_str());
        const std::size_t left = body.size() - kept.size();
        QVERIFY2(served.find("约 " + std::to_string(left * 100 / body.size()) + "% 的内容）")
                != std::string::npos,
            at.c_str());
    }
}

void test_reply_budget::newest_first_when_too_many()
{
    std::vector<parsed_mail> mails;
    for (int i = 0; i < 200; ++i)
        mails.push_back(mail_with_body(std::string(900 << 10, 'a' + i % 26), i));
    const json data = mails_within_budget(shared(mails), {});
    QVERIFY(reply_size(data) <= std::size_t(4 << 20));
    QCOMPARE(data.size(), std::size_t(4)); // 4 of 900 KiB fit in 4 MiB, with room for the note
    for (std::size_t i = 0; i < data.size(); ++i)
        QCOMPARE(data[i]["time"].get<int>(), int(196 + i)); // the newest, oldest first
    const std::string newest = data.back()["body"];
    QVERIFY(newest.rfind("<p>（邮件总量过大，一次显示不下：较早的 196 封邮件未显示）</p>", 0) == 0);
    QVERIFY(data.front()["body"].get<std::string>().find("未显示") == std::string::npos);
}

void test_reply_budget::joined_as_a_whole_dump_would_be_data()
{
    QTest::addColumn<QByteArray>("text"); // every text of the second of three mails
    QTest::addColumn<bool>("absent"); // the third mail's sender and recipient absent
    QByteArray every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += char(b);
    QTest::newRow("every byte value") << every_byte << false;
    QTest::newRow("HTML and JSON specials")
        << QByteArray("<a href=\"x\">&amp;</a>\\\"'/\u2028") << true;
    QTest::newRow("no UTF-8") << QByteArray("\xff\xfe\xc3\x28\xe2\x82") << true;
    QTest::newRow("CJK and an emoji") << QByteArray("验证码 482913 😀") << false;
    QTest::newRow("empty") << QByteArray() << true;
}

// Each stored object, joined, is what a dump of the whole reply gave before objects were kept:
// the program reads the same bytes.
void test_reply_budget::joined_as_a_whole_dump_would_be()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, absent);
    const std::string t = text.toStdString();
    std::vector<parsed_mail> mails { mail_with_body("<p>first</p>", 1), { t, t, t, t, 2 },
        { "third", {}, std::nullopt, std::nullopt, 3 } };
    if (!absent)
        mails[2] = mail_with_body("third", 3);
    json data = json::array();
    for (const parsed_mail &m : mails) {
        const auto text_or_null
            = [](const std::optional<std::string> &v) { return v ? json(*v) : json(nullptr); };
        data.push_back({ { "subject", text_or_null(m.subject) }, { "body", text_or_null(m.body) },
            { "from", text_or_null(m.from) }, { "to", text_or_null(m.to) }, { "time", m.time } });
    }
    const std::vector<mail_ptr> stored = shared(mails);
    QCOMPARE(QByteArray::fromStdString(joined(fetch_reply(stored, {}))),
        QByteArray::fromStdString(
            dumped_reply(data).dump(-1, ' ', false, json::error_handler_t::replace)));
}

// A budget at every size from one that holds no mail to one that holds all: the reply is JSON,
// within its budget, and the mails in it are the newest, whole, oldest first, the newest of them
// alone noting the older ones left out.
void test_reply_budget::every_budget_serves_whole_mails()
{
    std::vector<parsed_mail> mails;
    for (int i = 0; i < 6; ++i)
        mails.push_back(mail_with_body(std::string(200 + 97 * i, "a<\"\x01"[i % 4]), i));
    mails[3].body.reset();
    const std::vector<mail_ptr> stored = shared(mails);
    const std::size_t whole = size_of(fetch_reply(stored, {}));
    for (std::size_t budget = 200; budget <= whole; budget += 7) {
        reply_limits limits;
        limits.reply_bytes = budget;
        limits.body_bytes = 1000;
        limits.header_bytes = 64;
        const json data = mails_within_budget(stored, limits);
        const std::string at = "at a budget of " + std::to_string(budget);
        const std::size_t first = mails.size() - data.size();
        for (std::size_t i = 0; i < data.size(); ++i) {
            QVERIFY2(data[i]["time"] == first + i, at.c_str());
            json expected = json::parse(stored[first + i]->json);
            if (i + 1 == data.size() && first > 0) { // the newest says what is left out
                const std::string note = "较早的 " + std::to_string(first) + " 封邮件未显示）</p>";
                const std::string body = data[i]["body"];
                QVERIFY2(body.find(note) != std::string::npos, at.c_str());
                // Whole, or, when the newest alone is more than the budget, cut visibly, or left
                // out where not even the cut's note fits.
                const std::string rest = body.substr(body.find(note) + note.size());
                const std::string full = expected["body"].get<std::string>();
                const std::string kept = rest.substr(0, rest.find("<br>……（此邮件过长"));
                QVERIFY2(rest == full
                        || (data.size() == 1 && (rest.empty() || kept.size() < rest.size())
                            && full.compare(0, kept.size(), kept) == 0),
                    at.c_str());
                expected["body"] = data[i]["body"];
            }
            QVERIFY2(data[i] == expected, at.c_str());
        }
    }
}

QTEST_GUILESS_MAIN(test_reply_budget)
#include "test_reply_budget.moc"
