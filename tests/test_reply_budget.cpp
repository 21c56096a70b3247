// The fetch reply's budget: never over its bytes as dumped, long texts cut visibly, the newest
// mails served first, the order oldest first.
#include "mail/reply_budget.h"

#include <QtTest>

using nlohmann::json;

namespace {
std::size_t reply_size(const json &data)
{
    return json { { "msg", "获取邮件成功" }, { "data", data } }
        .dump(-1, ' ', false, json::error_handler_t::replace)
        .size();
}

stored_mail mail_with_body(std::string body, std::int64_t time)
{
    return { "subject " + std::to_string(time), std::move(body), "a@example.com", "b@lapse.test",
        time };
}

// The mails as the store hands them over.
std::vector<mail_ptr> shared(const std::vector<stored_mail> &mails)
{
    std::vector<mail_ptr> out;
    for (const stored_mail &mail : mails)
        out.push_back(std::make_shared<stored_mail>(mail));
    return out;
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
    stored_mail large = mail_with_body(body, 1);
    large.subject = large_subject.toStdString();
    const json data = mails_within_budget(shared({ large, mail_with_body("small", 2) }), limits);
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
        const json data = mails_within_budget(shared({ mail_with_body(body, 1) }), limits);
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
    std::vector<stored_mail> mails;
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

QTEST_GUILESS_MAIN(test_reply_budget)
#include "test_reply_budget.moc"
