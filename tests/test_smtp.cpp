// SMTP: the conversation driven from bytes alone, the DATA reader, and the service's SMTP port
// over sockets: pipelining, smuggling, budgets, session limits and deadlines.
#include "base/metrics.h"
#include "mail_intake.h"
#include "smtp/data_reader.h"
#include "smtp/smtp_conversation.h"
#include "smtp/smtp_input.h"
#include "smtp/smtp_replies.h"
#include "store/memory_store.h"
#include "support/fixed_intake.h"
#include "support/https_peer.h"
#include "support/redis_servers.h"
#include "support/running_service.h"
#include "support/service_calls.h"
#include "support/smtp_client.h"
#include "support/smtp_script.h"
#include "support/store_calls.h"

#include <boost/asio/executor_work_guard.hpp>

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// The macro must be a string literal, as the file name is joined to it by the compiler.
QString sample_path()
{
    return QStringLiteral(LAPSEMAIL_SAMPLES "/welcome.eml");
}
// The replies' codes to a stream that comes `chunk` bytes a read, cut by the framer the
// connection reads with.
const std::string opening = "HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n";

// Lets a test hold up what the service waits on, and lets it go however the test ends.
struct held_up
{
    std::atomic<bool> held { true };
    // Does nothing unless a test sets it, so a test that only watches `held` can release in the
    // same way.
    std::function<void()> let_go = [] {};
    ~held_up() { release(); }
    void release()
    {
        // The exchange lets `let_go` run once at most, even when the test releases early and the
        // destructor follows.
        if (held.exchange(false))
            let_go();
    }
};

QString line(const std::string &wire)
{
    return QString::fromStdString(wire);
}
QString line(const smtp_reply &reply)
{
    // The text includes its closing CRLF, so a comparison with it covers the complete reply line.
    return line(reply.line());
}

// An intake whose answers a test sets: every recipient in one state, every delivery one report.
struct answering_intake final : intake
{
    const std::string mail_domain = "lapse.test";
    recipient_state state = recipient_state::live;
    delivery_report report;

    const std::string &domain() const override { return mail_domain; }
    // Answers at once and for any address. A refusal that depends on the address itself must
    // therefore come from the conversation, not from here.
    void accepts(const std::string &, std::function<void(recipient)> done) override { done(state); }
    void deliver(
        const std::vector<std::string> &, std::string, std::function<void(delivery)> done) override
    {
        done(report);
    }
};

// The scraped value of every series of the families that SMTP's outcomes are counted in.
std::map<std::string, double> outcome_series()
{
    std::map<std::string, double> values;
    std::istringstream scraped(metrics::scrape({}));
    for (std::string line; std::getline(scraped, line);) {
        // rfind with position 0 is a test for a prefix. Lines of comment in the scraped text begin
        // otherwise and are passed over.
        const bool watched = line.rfind("lapsemail_smtp_transactions_total{", 0) == 0
            || line.rfind("lapsemail_smtp_recipients_refused_by_cause_total{", 0) == 0;
        // The value follows the last space; everything before it, labels included, is the key.
        const std::size_t space = line.rfind(' ');
        if (watched)
            values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
}

QStringList codes_of_stream(const std::string &stream, std::size_t chunk)
{
    fixed_intake mails("lapse.test", { "alice@lapse.test" });
    smtp_conversation conversation(mails, {}, false);
    QStringList codes;
    // One entry a reply, not a line: a multi-line answer to EHLO gives its first code only.
    for (const std::string &reply : smtp_script(conversation, stream, 1 << 20, chunk))
        codes << QString::fromStdString(reply.substr(0, 3));
    return codes;
}

// Two event loops, each run on a thread of its own until this goes.
struct two_loops
{
    boost::asio::io_context a, b;
    // Without the guards run() would return as soon as a loop had nothing to do, and jobs handed
    // back later would find no thread running it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> a_busy
        = boost::asio::make_work_guard(a),
        b_busy = boost::asio::make_work_guard(b);
    // Declared last because the threads start while the members are being built: the loops and
    // guards must exist by then.
    std::thread a_thread { [this] { a.run(); } }, b_thread { [this] { b.run(); } };
    ~two_loops()
    {
        // The guards still hold the loops open here, so each must be stopped before its thread can
        // be joined.
        a.stop();
        b.stop();
        a_thread.join();
        b_thread.join();
    }
};

// Where a job's `then` was let go: it must be its loop's thread or the stopping one.
struct noted_at_end
{
    std::shared_ptr<std::atomic<std::thread::id>> ended_on
        = std::make_shared<std::atomic<std::thread::id>>();
    noted_at_end() = default;
    // Leaves the source empty, so that a moved-from copy records nothing when it goes. Copying is
    // spelled out below because a declared move constructor removes the implicit one, and
    // std::function needs a copyable callable.
    noted_at_end(noted_at_end &&other) noexcept : ended_on(std::move(other.ended_on)) { }
    noted_at_end(const noted_at_end &other) : ended_on(other.ended_on) { }
    ~noted_at_end()
    {
        // Two owners are the test's own object and the copy now going. With three, another copy
        // still lives in a queue; with one, it is the test's own that goes.
        if (ended_on && ended_on.use_count() == 2) // the last copy besides the test's
            *ended_on = std::this_thread::get_id();
    }
};
} // namespace

// Tests SMTP in layers. The conversation and the DATA reader are driven from strings through
// smtp_script, with no sockets or clocks involved. The slots with a running_service go through
// real connections, where budgets, limits and deadlines apply, and the readers_ slots test the
// worker threads alone. Slots ending in _data supply the rows for the slot of the same name.
// Counters outlive a single test, so they are compared as differences.
class test_smtp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); } // raw clients write to closed peers
    void smtp_conversations_data();
    void smtp_conversations();
    void smtp_ehlo_says_what_is_offered();
    void smtp_replies_as_sent();
    void smtp_outcomes_counted_in_their_series_data();
    void smtp_outcomes_counted_in_their_series();
    void framer_cuts_streams_as_read_data();
    void framer_cuts_streams_as_read();
    void data_reader_ends_only_at_crlf_dot_crlf_data();
    void data_reader_ends_only_at_crlf_dot_crlf();
    void smtp_over_sockets();
    void smtp_keeps_a_mail_as_it_is_served();
    void smtp_messages_under_way_share_a_budget();
    void smtp_messages_count_until_stored_data();
    void smtp_messages_count_until_stored();
    void smtp_reader_that_throws_costs_its_mail_data();
    void smtp_reader_that_throws_costs_its_mail();
    void smtp_stop_and_reads_under_way_data();
    void smtp_stop_and_reads_under_way();
    void readers_take_a_busy_loops_mail_data();
    void readers_take_a_busy_loops_mail();
    void readers_stop_drops_jobs_not_begun();
    void smtp_session_limits();
    void smtp_deadlines_are_not_stretched_by_bytes();
    void smtp_recipients_once_and_refusals_capped_data();
    void smtp_recipients_once_and_refusals_capped();
    void smtp_junk_commands_capped_data();
    void smtp_junk_commands_capped();
};

void test_smtp::smtp_conversations_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("codes"); // every reply, in order
    QTest::addColumn<int>("stored"); // mails alice holds afterwards
    // The body line "..dot" begins with a stuffed dot and so does not end the message; the lone
    // dot does. Six replies answer the nine lines, as body lines get none.
    QTest::newRow("whole conversation")
        << QStringList { "EHLO me", "MAIL FROM:<a@b>", "RCPT TO:<alice@lapse.test>", "DATA",
               "Subject: hi", "", "..dot", ".", "QUIT" }
        << QStringList { "250", "250", "250", "354", "250", "221" } << 1;
    // A refused command changes no state. MAIL before HELO is 503, yet the same MAIL is accepted
    // once HELO was given and refused again when a sender is already set.
    QTest::newRow("out of order") << QStringList { "MAIL FROM:<a@b>", "HELO me",
        "RCPT TO:<alice@lapse.test>", "DATA", "MAIL FROM:<a@b>", "MAIL FROM:<a@b>" }
                                  << QStringList { "503", "250", "503", "503", "250", "503" } << 0;
    // A well-formed address that cannot be served gets 550, and one without brackets or without a
    // domain gets 501. None was accepted, so DATA has no recipient and is 503.
    QTest::newRow("unknown recipient, foreign domain, syntax")
        << QStringList { "HELO me", "MAIL FROM:<a@b>", "RCPT TO:<nobody@lapse.test>",
               "RCPT TO:<alice@elsewhere.test>", "RCPT TO:alice", "RCPT TO:<alice>", "DATA" }
        << QStringList { "250", "250", "550", "550", "501", "501", "503" } << 0;
    // The malformed MAILs open no transaction, so the good one after them is accepted. The RCPTs
    // behind it are then judged by their syntax, hence 501 and not 503.
    QTest::newRow("verbs without arguments")
        << QStringList { "EHLO", "HELO me", "MAIL", "MAIL FROM", "MAIL:<a@b>", "MAIL FROM:<a@b>",
               "RCPT", "RCPT TO" }
        << QStringList { "501", "250", "501", "501", "501", "250", "501", "501" } << 0;
    // RSET drops the sender, which the 503 for the RCPT after it shows. Unknown and unimplemented
    // verbs are answered even before HELO.
    QTest::newRow("unknown, not implemented and reset")
        << QStringList { "BDAT 10", "VRFY alice", "HELO me", "NOOP", "MAIL FROM:<a@b>", "RSET",
               "RCPT TO:<alice@lapse.test>" }
        << QStringList { "500", "502", "250", "250", "250", "250", "503" } << 0;
    // The stored mail shows that the case of the recipient's name and domain is ignored too, not
    // only that of the verbs.
    QTest::newRow("keywords and parameters in any case")
        << QStringList { "ehlo me", "mail from:<a@b> size=10 body=8bitmime",
               "rcpt to:<Alice@LAPSE.test>", "data", "x", "." }
        << QStringList { "250", "250", "250", "354", "250" } << 1;
    // A bad value for a known parameter is 501, an unsupported parameter or body type 555. The
    // empty sender, which bounces use, is accepted, and the refused MAILs before it left no sender
    // behind.
    QTest::newRow("parameters refused")
        << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=ten", "MAIL FROM:<a@b> AUTH=<>",
               "MAIL FROM:<a@b> BODY=BINARYMIME", "MAIL FROM:<> SIZE=5",
               "RCPT TO:<alice@lapse.test> NOTIFY=NEVER" }
        << QStringList { "250", "501", "555", "555", "250", "555" } << 0;
    // A quoted name equals the plain one and a source route is skipped, so both accepted RCPTs
    // mean alice and she gets one copy. The escaped quote makes a valid name that nobody holds,
    // 550; the quote left open is a syntax error, 501.
    QTest::newRow("quoted local part and source route")
        << QStringList { "EHLO me", "MAIL FROM:<a@b>", "RCPT TO:<\"alice\"@lapse.test>",
               "RCPT TO:<@relay.example,@b.example:alice@lapse.test>",
               "RCPT TO:<\"al\\\"ice\"@lapse.test>", "RCPT TO:<\"alice@lapse.test>", "DATA", "x",
               "." }
        << QStringList { "250", "250", "250", "250", "550", "501", "354", "250" } << 1;
    // A declared SIZE over the limit is refused at MAIL. Declaring 10 and then sending 300 bytes
    // passes MAIL but fails at the end, as the bytes received are counted too.
    QTest::newRow("too large") << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=99999999",
        "MAIL FROM:<a@b> SIZE=10", "RCPT TO:<alice@lapse.test>", "DATA", QString(300, 'x'), "." }
                               << QStringList { "250", "552", "250", "250", "354", "552" } << 0;
    QTest::newRow("STARTTLS") << QStringList { "EHLO me", "STARTTLS now", "STARTTLS" }
                              << QStringList { "250", "501", "220" } << 0;
    // The limits are 200 bytes and 3 recipients: each at the limit, and one over it.
    QTest::newRow("SIZE at the limit and one over")
        << QStringList { "EHLO me", "MAIL FROM:<a@b> SIZE=201", "MAIL FROM:<a@b> SIZE=200" }
        << QStringList { "250", "552", "250" } << 0;
    // The fourth recipient gets 452, which does not spoil the transaction: DATA still goes ahead
    // for the first three.
    QTest::newRow("recipients at the limit and one over")
        << QStringList { "EHLO me", "MAIL FROM:<a@b>", "RCPT TO:<alice@lapse.test>",
               "RCPT TO:<bob@lapse.test>", "RCPT TO:<carol@lapse.test>",
               "RCPT TO:<dave@lapse.test>", "DATA", "x", "." }
        << QStringList { "250", "250", "250", "250", "250", "452", "354", "250" } << 1;
}

void test_smtp::smtp_conversations()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, codes);
    QFETCH(int, stored);
    memory_store store("lapse.test", {});
    // All four mailboxes exist, so that dave is refused for the recipient limit and not as an
    // unknown name.
    for (const char *name : { "alice", "bob", "carol", "dave" })
        claim(store, "s", name);
    smtp_limits limits;
    limits.max_message = 200;
    limits.max_recipients = 3;
    mail_intake intake(store, {}, {});
    smtp_conversation session(intake, limits, true);
    // The greeting is asked for separately and is not among the replies that smtp_script returns.
    QVERIFY(QString::fromStdString(session.greeting()).startsWith("220 "));
    QStringList got;
    for (const std::string &reply :
        smtp_script(session, (lines.join("\r\n") + "\r\n").toStdString(), limits.max_message))
        got << QString::fromStdString(reply).left(3);
    QCOMPARE(got, codes);
    QCOMPARE(fetch(store, "s", "alice@lapse.test").second.size(), size_t(stored));
}

void test_smtp::smtp_ehlo_says_what_is_offered()
{
    memory_store store("lapse.test", {});
    mail_intake intake(store, {}, {});
    smtp_conversation session(intake, {}, true);
    const auto replies = smtp_script(session, "EHLO me\r\n");
    // The default limit is 10 * 1024 * 1024 = 10485760 bytes. A hyphen after the code marks each
    // line but the last, which tells the sender where the answer ends.
    QCOMPARE(QString::fromStdString(replies.at(0)),
        QStringLiteral("250-lapse.test\r\n250-PIPELINING\r\n250-SIZE 10485760\r\n250-8BITMIME\r\n"
                       "250-STARTTLS\r\n250 ENHANCEDSTATUSCODES\r\n"));
    session.tls_started(); // after the handshake: EHLO again, and no second STARTTLS
    // The MAIL comes first to show that the earlier EHLO no longer counts after the handshake: it
    // is 503 until the sender greets again.
    const auto again = smtp_script(session, "MAIL FROM:<a@b>\r\nEHLO me\r\n");
    QVERIFY(again.at(0).rfind("503", 0) == 0);
    QVERIFY(again.at(1).find("STARTTLS") == std::string::npos);
}

// The replies' bytes as senders and their logs see them, written out here once, so that a changed
// value fails: every other test compares against the values themselves.
void test_smtp::smtp_replies_as_sent()
{
    namespace r = smtp_replies;
    const std::pair<std::string, const char *> sent[] = {
        { r::ok.line(), "250 2.0.0 OK" },
        { r::sender_ok.line(), "250 2.1.0 OK" },
        { r::recipient_ok.line(), "250 2.1.5 OK" },
        { r::start_data.line(), "354 End data with <CR><LF>.<CR><LF>" },
        { r::start_tls.line(), "220 2.0.0 Ready to start TLS" },
        { r::bye.line(), "221 2.0.0 Bye" },
        { r::greet_first.line(), "503 5.5.1 Send HELO or EHLO first" },
        { r::sender_given.line(), "503 5.5.1 Sender already given" },
        { r::mail_first.line(), "503 5.5.1 Need MAIL before RCPT" },
        { r::recipient_first.line(), "503 5.5.1 Need RCPT before DATA" },
        { r::tls_not_offered.line(), "503 5.5.1 TLS is not offered now" },
        { r::ehlo_syntax.line(), "501 5.5.4 Syntax: EHLO domain" },
        { r::mail_syntax.line(), "501 5.5.4 Syntax: MAIL FROM:<address>" },
        { r::rcpt_syntax.line(), "501 5.5.4 Syntax: RCPT TO:<address>" },
        { r::data_syntax.line(), "501 5.5.4 Syntax: DATA" },
        { r::starttls_syntax.line(), "501 5.5.4 Syntax: STARTTLS" },
        { r::size_syntax.line(), "501 5.5.4 Syntax: SIZE=<octets>" },
        { r::mail_parameter.line(), "555 5.5.4 MAIL parameter not recognized" },
        { r::rcpt_parameter.line(), "555 5.5.4 RCPT parameter not recognized" },
        { r::line_too_long.line(), "500 5.5.2 Line too long" },
        { r::unrecognized.line(), "500 5.5.1 Command unrecognized" },
        { r::not_implemented.line(), "502 5.5.1 Not implemented" },
        { r::bad_recipient.line(), "501 5.1.3 Bad recipient address syntax" },
        { r::not_our_domain.line(), "550 5.7.1 Relaying denied: not a domain of this service" },
        { r::no_such_mailbox.line(), "550 5.1.1 No such mailbox here" },
        { r::mailbox_lapsed.line(),
            "450 4.2.1 Mailbox lapsed; its holder may renew it, try again later" },
        { r::too_many_recipients.line(), "452 4.5.3 Too many recipients" },
        { r::store_unavailable.line(), "451 4.3.0 Mail store unavailable, try again later" },
        { r::no_storage.line(), "452 4.3.1 Insufficient system storage, try again later" },
        { r::too_large.line(), "552 5.3.4 Message size exceeds fixed limit" },
        { r::too_large_for_mailbox.line(), "552 5.3.4 Message too big for a mailbox here" },
        { r::lapsed_while_sent.line(),
            "554 5.1.1 The mailbox lapsed before the message was complete" },
        { r::too_many_refused.line(), "421 4.7.0 Too many refused recipients, closing" },
        { r::too_many_junk.line(), "421 4.7.0 Too many commands that move no message on, closing" },
        { r::too_many_connections.line(), "421 4.3.2 Too many connections, try again later" },
        { r::too_many_from_address.line(),
            "421 4.7.0 Too many connections from your address, try again later" },
        { r::too_many_from_network.line(),
            "421 4.7.0 Too many connections from your network, try again later" },
        { r::shutting_down.line(), "421 4.3.2 Service shutting down" },
        { r::timed_out.line(), "421 4.4.2 Timeout, closing" },
        { r::greeting("lapse.test"), "220 lapse.test ESMTP lapsemail-service" },
        { r::helo("lapse.test"), "250 lapse.test" },
        { r::stored_for(2, 2), "250 2.0.0 OK: stored for 2 mailbox(es)" },
        { r::stored_for(1, 3), "250 2.0.0 OK: stored for 1 of 3 mailboxes" },
    };
    // The CRLF is added here and not in the table, so that each reply is also checked to end in
    // exactly one.
    for (const auto &[value, wire] : sent)
        QCOMPARE(QString::fromStdString(value), QString(wire) + "\r\n");
}

void test_smtp::smtp_outcomes_counted_in_their_series_data()
{
    QTest::addColumn<QString>("recipient");
    // Passed as a plain int, which Qt Test can store in a column without the enum being registered
    // as a metatype.
    QTest::addColumn<int>("state"); // the recipient's, as recipient_state
    QTest::addColumn<QString>(
        "delivered"); // the report's field that is 1, or how the message ended
    QTest::addColumn<QString>("series"); // the one series counted, of the families watched
    QTest::addColumn<QString>("reply");
    const QString mail = "lapsemail_smtp_transactions_total{outcome=\"%1\",code=\"%2\"}";
    const QString rcpt
        = "lapsemail_smtp_recipients_refused_by_cause_total{cause=\"%1\",code=\"%2\"}";
    const int live = int(recipient_state::live);
    const QString alice = "alice@lapse.test";
    QTest::newRow("stored") << alice << live << "stored" << mail.arg("stored", "250")
                            << line(smtp_replies::stored_for(1, 1));
    QTest::newRow("store full") << alice << live << "full" << mail.arg("store_full", "452")
                                << line(smtp_replies::no_storage);
    QTest::newRow("too large for a mailbox")
        << alice << live << "too_large" << mail.arg("mailbox_too_small", "552")
        << line(smtp_replies::too_large_for_mailbox);
    QTest::newRow("store unavailable")
        << alice << live << "unavailable" << mail.arg("store_unavailable", "451")
        << line(smtp_replies::store_unavailable);
    QTest::newRow("lapsed while sent") << alice << live << "lapsed" << mail.arg("lapsed", "554")
                                       << line(smtp_replies::lapsed_while_sent);
    // This row and the "no room" one name no field of the report: they end in the conversation,
    // before the intake is asked to deliver.
    QTest::newRow("past the message limit")
        << alice << live << "over the limit" << mail.arg("too_large", "552")
        << line(smtp_replies::too_large);
    QTest::newRow("no room while received")
        << alice << live << "no room" << mail.arg("receiving_full", "452")
        << line(smtp_replies::no_storage);
    QTest::newRow("no such mailbox")
        << alice << int(recipient_state::unknown) << "" << rcpt.arg("no_such_mailbox", "550")
        << line(smtp_replies::no_such_mailbox);
    // The state is `live` on purpose. The intake would accept anyone, so the refusal must come
    // from comparing the domain.
    QTest::newRow("not our domain")
        << "alice@elsewhere.test" << live << "" << rcpt.arg("not_our_domain", "550")
        << line(smtp_replies::not_our_domain);
    QTest::newRow("no address") << "alice" << live << "" << rcpt.arg("bad_address", "501")
                                << line(smtp_replies::bad_recipient);
    // A lapsed mailbox may be renewed, so this refusal is a temporary 450, unlike the permanent
    // 550 for a name that nobody holds.
    QTest::newRow("mailbox lapsed")
        << alice << int(recipient_state::resting) << "" << rcpt.arg("lapsed", "450")
        << line(smtp_replies::mailbox_lapsed);
    QTest::newRow("store unavailable for a recipient")
        << alice << int(recipient_state::unavailable) << "" << rcpt.arg("store_unavailable", "451")
        << line(smtp_replies::store_unavailable);
}

// Each outcome is counted once, in the series that its reply and its labels name, and in no other
// series of those families.
void test_smtp::smtp_outcomes_counted_in_their_series()
{
    QFETCH(QString, recipient);
    QFETCH(int, state);
    QFETCH(QString, delivered);
    QFETCH(QString, series);
    QFETCH(QString, reply);
    answering_intake mails;
    mails.state = recipient_state(state);
    // Each comparison gives 0 or 1, so at most one field of the report is set. In the rows that
    // end before delivery all of them stay 0.
    mails.report.stored = delivered == "stored";
    mails.report.full = delivered == "full";
    mails.report.too_large = delivered == "too_large";
    mails.report.unavailable = delivered == "unavailable";
    mails.report.lapsed = delivered == "lapsed";
    smtp_limits limits;
    // "hi" with its CRLF is 4 bytes and fits in 8; the ten digits with theirs are 12 and do not.
    limits.max_message = 8;
    smtp_conversation session(mails, limits, false, { "192.0.2.9", false });
    // The counters belong to the process and may already hold counts from earlier tests or rows,
    // so only the difference is judged.
    const std::map<std::string, double> before = outcome_series();
    // No message follows a refused recipient, as its lines would be read as commands. For "no
    // room" the script stops after DATA's 354, and the ending is handed over by hand below.
    const bool message_sent = !delivered.isEmpty() && delivered != "no room";
    const std::string message
        = delivered == "over the limit" ? "0123456789\r\n.\r\n" : "hi\r\n.\r\n";
    std::vector<std::string> replies = smtp_script(session,
        "EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<" + recipient.toStdString() + ">\r\nDATA\r\n"
            + (message_sent ? message : ""),
        limits.max_message);
    // The reader that smtp_script uses has no shared budget to run out of, so this outcome is
    // given to the conversation directly.
    if (delivered == "no room")
        session.message({}, data_reader::outcome::no_room,
            [&](smtp_conversation::reply r) { replies.push_back(r.text); });
    // Replies 0 and 1 answer EHLO and MAIL, so 2 is RCPT's. The last reply will not do for a
    // refused recipient, because DATA was answered after it.
    QCOMPARE(
        line(delivered.isEmpty() ? replies.at(2) : replies.back()), reply); // RCPT's, or the end's
    QStringList counted;
    for (const auto &[name, value] : outcome_series()) {
        // A labelled series may appear only with its first count, so one missing from the earlier
        // scrape starts at 0.
        const double added = value - (before.count(name) ? before.at(name) : 0);
        if (added != 0)
            counted << QString::fromStdString(name) + " +" + QString::number(added);
    }
    QCOMPARE(counted, QStringList { series + " +1" });
}

void test_smtp::data_reader_ends_only_at_crlf_dot_crlf_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("max");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("too_large");
    QTest::addColumn<QByteArray>("rest"); // what follows the message, for the commands
    QTest::newRow("lines") << QByteArray("a\r\nb\r\n.\r\nQUIT\r\n") << 64 << true
                           << QByteArray("a\r\nb\r\n") << false << QByteArray("QUIT\r\n");
    // The start of the message counts as the start of a line, so a dot there can end it at once.
    QTest::newRow("empty message")
        << QByteArray(".\r\n") << 64 << true << QByteArray() << false << QByteArray();
    // One leading dot is taken off each line that has more after it: "..a" becomes ".a" and "..."
    // becomes "..".
    QTest::newRow("dot-stuffed") << QByteArray("..a\r\n...\r\n.\r\n") << 64 << true
                                 << QByteArray(".a\r\n..\r\n") << false << QByteArray();
    // No end is found, so all the bytes are taken as text and nothing is left for the commands.
    // The MAIL line stays inside the message.
    QTest::newRow("LF dot LF is text")
        << QByteArray("a\n.\nMAIL FROM:<x@y>\r\n") << 64 << false
        << QByteArray("a\n.\nMAIL FROM:<x@y>\r\n") << false << QByteArray();
    // The dot does follow a CRLF and is taken off as a stuffed one, but the bare LF behind it does
    // not complete the ending. The text therefore keeps an LF where the dot line was.
    QTest::newRow("CRLF dot LF is text") << QByteArray("a\r\n.\nRCPT\r\n.\r\n") << 64 << true
                                         << QByteArray("a\r\n\nRCPT\r\n") << false << QByteArray();
    // Only CRLF starts a new line here. After a bare LF the dot is ordinary text: it ends nothing
    // and is not taken off either.
    QTest::newRow("LF dot CRLF is text") << QByteArray("a\n.\r\nDATA\r\n.\r\n") << 64 << true
                                         << QByteArray("a\n.\r\nDATA\r\n") << false << QByteArray();
    QTest::newRow("CR dot CRLF is text") << QByteArray("a\r.\r\nb\r\n.\r\n") << 64 << true
                                         << QByteArray("a\r.\r\nb\r\n") << false << QByteArray();
    // The reader has to hold back the CR after the dot until it sees the next byte. As that is not
    // LF, the CR is put into the message and only the dot is dropped.
    QTest::newRow("dot CR x") << QByteArray("a\r\n.\rb\r\n.\r\n") << 64 << true
                              << QByteArray("a\r\n\rb\r\n") << false << QByteArray();
    // Storing stops at 8 bytes but reading goes on to the real ending, so that the rest of the
    // large message is not taken for commands.
    QTest::newRow("too large, read to its end")
        << QByteArray("0123456789\r\n.\r\nNOOP") << 8 << true << QByteArray("01234567") << true
        << QByteArray("NOOP");
}

void test_smtp::data_reader_ends_only_at_crlf_dot_crlf()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, max);
    QFETCH(bool, done);
    QFETCH(QByteArray, message);
    QFETCH(bool, too_large);
    QFETCH(QByteArray, rest);
    // Whole, and cut at every place, the end is found at the same byte.
    for (int cut = 0; cut <= bytes.size(); ++cut) {
        data_reader reader(static_cast<std::size_t>(max));
        const std::string_view all(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        // feed returns how many bytes it took. The cut runs from 0 to the full length, so an empty
        // first part and an empty second part are tried as well.
        std::size_t used = reader.feed(all.substr(0, static_cast<std::size_t>(cut)));
        // A reader that is done must get no more bytes: what follows its ending belongs to the
        // commands, and is compared as `rest` below.
        if (!reader.done())
            used += reader.feed(all.substr(used));
        QCOMPARE(reader.done(), done);
        QCOMPARE(reader.result() == data_reader::outcome::too_large, too_large);
        QCOMPARE(QByteArray::fromStdString(reader.take()), message);
        QCOMPARE(QByteArray::fromStdString(std::string(all.substr(used))), rest);
    }
}

void test_smtp::smtp_over_sockets()
{
    running_service s;
    const int port = s.service.smtp_port();
    const auto client = s.client();
    client->apply("alice");
    client->apply("bob");
    QCOMPARE(send_with_curl(port, "alice@lapse.test"), 0);
    QCOMPARE(send_with_curl(port, "nobody@lapse.test"), 55); // RCPT refused
    // STARTTLS with the API's certificate, as a sending server would ask for it; to bob, as the
    // same message to alice again would be a retry of the first, kept once.
    QCOMPARE(QProcess::execute("curl",
                 { "-s", "--ssl-reqd", "--cacert", QString::fromStdString(cert_path("ca.pem")),
                     QString("smtp://127.0.0.1:%1").arg(port), "--mail-from", "a@example.com",
                     "--mail-rcpt", "bob@lapse.test", "--upload-file", sample_path() }),
        0);

    { // pipelined commands, answered in order
        smtp_client raw(port);
        QVERIFY(raw.reply().rfind("220 ", 0) == 0);
        raw.send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
                 "Subject: piped\r\n\r\nbody\r\n.\r\nQUIT\r\n");
        // Six replies: for HELO, MAIL, RCPT, DATA, the message and QUIT. The greeting was read
        // before.
        const std::string replies = raw.replies(6);
        QCOMPARE(QString::fromStdString(replies).split("\r\n", Qt::SkipEmptyParts).size(), 6);
        QVERIFY(replies.find(smtp_replies::stored_for(1, 1)) != std::string::npos);
    }
    // A bare LF before or after the dot ends nothing: the second message stays in the first.
    for (const char *end : { "\n.\n", "\r\n.\n", "\n.\r\n" }) {
        // Had one of these endings counted, the lines after it would have run as commands and
        // brought bob a mail, which the count of his mails at the end would show.
        smtp_client raw(port);
        raw.reply();
        raw.send(std::string("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
                             "Subject: carrier\r\n\r\nhello")
            + end
            + "MAIL FROM:<x@y>\r\nRCPT TO:<bob@lapse.test>\r\nDATA\r\nSubject: smuggled\r\n\r\n"
              "evil\r\n.\r\nQUIT\r\n");
        const std::string replies = raw.replies(6);
        QVERIFY2(
            replies.find(smtp_replies::stored_for(1, 1)) != std::string::npos, replies.c_str());
    }
    { // a connection dropped inside DATA keeps nothing
        smtp_client raw(port);
        raw.reply();
        raw.send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\nSubject: "
                 "lost\r\n");
        // Waits for the 354, so that the connection closes at the end of this block with the
        // message begun and not merely asked for.
        raw.replies(4);
    }
    // Gives the service time to notice the dropped connection before the mailbox is read.
    QTest::qWait(50);
    const json fetched = client->fetch("alice@lapse.test");
    // One mail from curl, the piped one and three carriers. The carriers differ in the bytes
    // around their dot, so they are not taken for retries of one message.
    QCOMPARE(fetched["data"].size(), size_t(5));
    QCOMPARE(fetched["data"][0]["subject"], json("欢迎使用 lapsemail"));
    QCOMPARE(fetched["data"][1]["subject"], json("piped"));
    QCOMPARE(fetched["data"][2]["subject"], json("carrier"));
    const json to_bob = client->fetch("bob@lapse.test");
    QCOMPARE(to_bob["data"].size(), size_t(1)); // nothing smuggled in alice's mails
    QCOMPARE(to_bob["data"][0]["subject"], json("欢迎使用 lapsemail"));
}

void test_smtp::smtp_keeps_a_mail_as_it_is_served()
{
    memory_store store("lapse.test", {});
    claim(store, "s", "alice");
    reply_limits served;
    served.body_bytes = 2000;
    mail_intake intake(store, {}, served);
    smtp_conversation session(intake, {}, false);
    // A "<" is written as "&lt;" in HTML, four bytes for one. The limit therefore has to hold for
    // the converted body and not for the bytes received.
    const std::string body(100 * 1024, '<'); // 400 KiB as HTML
    smtp_script(session,
        "HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\nSubject: big\r\n\r\n"
            + body + "\r\n.\r\n");
    const auto kept = fetch(store, "s", "alice@lapse.test").second;
    QCOMPARE(kept.size(), size_t(1));
    // Read straight from the store, so the cut was made when the mail was taken in. The notice
    // about the length is counted within the 2000 bytes.
    QVERIFY(kept[0]->body->size() <= 2000);
    QVERIFY(kept[0]->body->find("此邮件过长") != std::string::npos);
}

void test_smtp::smtp_messages_under_way_share_a_budget()
{
    running_service s([](companion_options &o) { o.smtp_limits.receiving_bytes = 256 * 1024; });
    const auto client = s.client();
    client->apply("alice");
    // Two connections, as the budget is shared by the whole service and not given to each session.
    smtp_client slow(s.service.smtp_port()), large(s.service.smtp_port());
    slow.reply();
    large.reply();
    slow.send(opening + std::string(40 * 1024, 'a') + "\r\n"); // under way, not ended
    // Lets the service read the first 40 KiB before the large message starts, so that they count
    // against the budget.
    QTest::qWait(100);
    large.send(opening + std::string(240 * 1024, 'b') + "\r\n.\r\n");
    // 280 KiB of 256 under way
    QVERIFY(large.replies(5).find(smtp_replies::no_storage.line()) != std::string::npos);
    slow.send(".\r\n");
    QVERIFY(slow.replies(5).find(smtp_replies::stored_for(1, 1)) != std::string::npos);
    // Room again; and a message that reading would take more than the budget for, taken alone.
    large.send(opening + "Subject: alone\r\n\r\n" + std::string(100 * 1024, 'c') + "\r\n.\r\n");
    QVERIFY(large.replies(5).find(smtp_replies::stored_for(1, 1)) != std::string::npos);
    // The first and the last message; the refused one left nothing behind.
    QCOMPARE(client->fetch("alice@lapse.test")["data"].size(), size_t(2));
}

void test_smtp::smtp_messages_count_until_stored_data()
{
    QTest::addColumn<bool>("on_redis"); // else the first message's reading is held up
    QTest::newRow("while it is read") << false;
    QTest::newRow("while the store is asked") << true;
}

// A message keeps its share of the receiving budget after its last byte, until the store has
// answered: a second one that would not fit beside it meanwhile is refused, not queued.
void test_smtp::smtp_messages_count_until_stored()
{
    QFETCH(bool, on_redis);
    const std::string body(100 * 1024, 'a');
    memory_store sizes("lapse.test", {});
    // The 20 extra bytes are the header "Subject: first" with its two CRLFs, 18 bytes, and the
    // CRLF after the body, 2.
    const std::size_t one = mail_intake(sizes, {}, {}).held_while_taken(body.size() + 20);
    const std::unique_ptr<redis_server> redis
        = on_redis ? std::make_unique<redis_server>() : nullptr;
    held_up first_waits;
    running_service s([&](companion_options &o) {
        // One and a half times what a single message holds: the first fits, and a second beside it
        // would need two.
        o.smtp_limits.receiving_bytes = one * 3 / 2; // room for one, held as it is taken
        // With Redis the reading is left as it is, and the wait comes from the stopped server
        // instead.
        if (redis)
            return void(o.store = redis->url());
        o.read = [&first_waits](const std::string &message, std::int64_t arrival) {
            while (first_waits.held)
                std::this_thread::sleep_for(1ms);
            return mail_intake::served_mail_of(message, {}, {}, arrival);
        };
    });
    s.client()->apply("alice");
    smtp_client first(s.service.smtp_port()), second(s.service.smtp_port());
    for (smtp_client *c : { &first, &second }) {
        // Five replies, the greeting included, so that both sessions are past DATA and the next
        // reply from each answers its message.
        c->send(opening);
        QVERIFY(c->replies(5).find("354 ") != std::string::npos);
    }
    if (redis) { // its recipients asked, the delivery waits
        const qint64 pid = redis->process.processId();
        ::kill(pid, SIGSTOP);
        // SIGCONT also has to be sent when the test fails early, or the server would stay stopped;
        // held_up's destructor sees to it.
        first_waits.let_go = [pid] { ::kill(pid, SIGCONT); };
    }
    first.send("Subject: first\r\n\r\n" + body + "\r\n.\r\n");
    // Time for the first message to arrive in full. It then holds its share only because it is not
    // stored yet.
    QTest::qWait(200);
    second.send("Subject: second\r\n\r\n" + body + "\r\n.\r\n");
    // The refusal arrives while the first message is still held up, so the second did not wait for
    // it.
    QCOMPARE(second.reply(), smtp_replies::no_storage.line());
    first_waits.release();
    QCOMPARE(first.reply(), smtp_replies::stored_for(1, 1));
    second.send(opening + "Subject: again\r\n\r\n" + body + "\r\n.\r\n"); // room again
    QVERIFY(second.replies(5).find(smtp_replies::stored_for(1, 1)) != std::string::npos);
}

void test_smtp::smtp_reader_that_throws_costs_its_mail_data()
{
    QTest::addColumn<int>("thrown");
    QTest::newRow("out of memory") << 0;
    QTest::newRow("a checked index past its end") << 1;
    QTest::newRow("no exception class") << 2;
}

// Whatever reading a mail throws on its worker answers that mail 451 (the sender tries again)
// and leaves the service and its readers serving the next one.
void test_smtp::smtp_reader_that_throws_costs_its_mail()
{
    QFETCH(int, thrown);
    running_service s([thrown](companion_options &o) {
        o.read = [thrown](const std::string &message, std::int64_t arrival) {
            if (message.find("Subject: throw") != std::string::npos) {
                if (thrown == 0)
                    throw std::bad_alloc();
                // at() checks its index, and the size is one past the last character, so this
                // throws std::out_of_range. The cast drops a result that is not wanted.
                if (thrown == 1)
                    static_cast<void>(message.at(message.size()));
                // An int is no std::exception, so a handler for that type alone would not catch
                // it.
                throw 42;
            }
            return mail_intake::served_mail_of(message, {}, {}, arrival);
        };
    });
    const auto client = s.client();
    client->apply("alice");
    smtp_client c(s.service.smtp_port());
    c.send(opening + "Subject: throw\r\n\r\nx\r\n.\r\n");
    // Six replies: the greeting, four to the opening lines, and the 451 for the message whose
    // reading threw.
    QVERIFY(c.replies(6).find(smtp_replies::store_unavailable.line()) != std::string::npos);
    for (int i = 0; i < 3; ++i) { // more than one per reader: none of them was lost
        // No new HELO is sent: the session outlives the failed mail, and each round takes four
        // replies.
        c.send("MAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
               "Subject: fine "
            + std::to_string(i) + "\r\n\r\nx\r\n.\r\n");
        QVERIFY(c.replies(4).find(smtp_replies::stored_for(1, 1)) != std::string::npos);
    }
    // The mail that could not be read is not stored; only the three after it are.
    QCOMPARE(client->fetch("alice@lapse.test")["data"].size(), size_t(3));
}

void test_smtp::smtp_stop_and_reads_under_way_data()
{
    QTest::addColumn<int>("read_ms");
    QTest::addColumn<bool>("waited_for");
    // The stop gives the session 1.5 s to be answered, then its readers 0.3 s more.
    QTest::newRow("a read that ends within the stop's patience") << 1650 << true;
    QTest::newRow("a read past it, left to end alone") << 3000 << false;
}

// A stop while a mail is being read, past the time it gives sessions to be answered, waits a
// little for the read and then leaves it, so that it ends in time and what the read hands back
// never outlives the loops; a read left alone ends later without harm.
void test_smtp::smtp_stop_and_reads_under_way()
{
    QFETCH(int, read_ms);
    QFETCH(bool, waited_for);
    const auto reads_ended = std::make_shared<std::atomic<int>>(0); // may outlive this test
    // Held by pointer so that the stop can be started and timed at a chosen point.
    auto s = std::make_unique<running_service>([&](companion_options &o) {
        o.read = [reads_ended, read_ms](const std::string &message, std::int64_t arrival) {
            std::this_thread::sleep_for(std::chrono::milliseconds(read_ms));
            ++*reads_ended;
            return mail_intake::served_mail_of(message, {}, {}, arrival);
        };
    });
    s->client()->apply("alice");
    smtp_client c(s->service.smtp_port());
    c.send(opening);
    QVERIFY(c.replies(5).find("354 ") != std::string::npos);
    c.send("Subject: slow\r\n\r\nx\r\n.\r\n");
    QTest::qWait(50);
    QElapsedTimer stopping;
    stopping.start();
    s.reset();
    // Checked straight after the stop: 1 means that the stop outlasted the read, 0 that it
    // returned while the read was still going on.
    QCOMPARE(reads_ended->load(), waited_for ? 1 : 0);
    QVERIFY2(stopping.elapsed() < 2000, qPrintable(QString::number(stopping.elapsed())));
    // Waits for the abandoned read, here 3 s long, so that a crash caused by its late end would
    // fall within this test.
    QTRY_COMPARE_WITH_TIMEOUT(reads_ended->load(), 1, 5000);
}

void test_smtp::readers_take_a_busy_loops_mail_data()
{
    QTest::addColumn<bool>("same_loop"); // the second job comes from the busy job's loop
    QTest::newRow("from the busy reader's loop, taken by the other's reader") << true;
    QTest::newRow("from the other loop, to its own reader") << false;
}

// A job never waits behind another while a reader is idle, and its result comes back on the loop
// that handed it over, whichever reader read it.
void test_smtp::readers_take_a_busy_loops_mail()
{
    QFETCH(bool, same_loop);
    two_loops loops;
    // Given both loops and the time that a stop waits for jobs under way. Declared after the
    // loops, so it is gone before they are.
    worker_threads readers({ &loops.a, &loops.b }, 300ms);
    // Shared with the job by value, as a job that is left alone at a stop may outlive this
    // function.
    const auto held = std::make_shared<std::atomic<bool>>(true);
    const auto started = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> first_back { false };
    readers.run<int>(
        loops.a,
        [held, started] {
            *started = true;
            while (*held)
                std::this_thread::sleep_for(1ms);
            return 1;
        },
        [&](std::optional<int> made) { first_back = made == 1; });
    // The second job is handed over only once the first occupies a reader. Otherwise it might be
    // taken first and prove nothing.
    QTRY_VERIFY(started->load());
    std::atomic<std::thread::id> second_on;
    std::atomic<int> second { 0 };
    boost::asio::io_context &home = same_loop ? loops.a : loops.b;
    readers.run<int>(
        home, [] { return 2; },
        [&](std::optional<int> made) {
            // Stored before `second`, so a test that sees the value there also sees the thread it
            // came back on.
            second_on = std::this_thread::get_id();
            second = made.value_or(-1);
        });
    QTRY_COMPARE(second.load(), 2);
    QVERIFY(second_on.load() == (same_loop ? loops.a_thread : loops.b_thread).get_id());
    // The first job is still held, so the second was read beside it and not after it.
    QVERIFY(!first_back);
    *held = false;
    // The callback writes to a local variable, so the test must not end before it has run.
    QTRY_VERIFY(first_back.load());
}

// A stop while every reader is busy: the job that waits is dropped unread, and what it would have
// answered to is let go on the stopping thread; the jobs under way are waited for only so long.
void test_smtp::readers_stop_drops_jobs_not_begun()
{
    two_loops loops;
    // In an optional, so that reset() can stop the readers at a chosen moment. The vector is
    // spelled out because a braced list cannot be passed through the in-place constructor.
    std::optional<worker_threads> readers(
        std::in_place, std::vector<boost::asio::io_context *> { &loops.a, &loops.b }, 200ms);
    const auto held = std::make_shared<std::atomic<bool>>(true);
    const auto started = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> answered { 0 };
    for (boost::asio::io_context *home : { &loops.a, &loops.b })
        readers->run<int>(
            *home,
            [held, started] {
                ++*started;
                while (*held)
                    std::this_thread::sleep_for(1ms);
                return 1;
            },
            [&](std::optional<int>) { ++answered; });
    // Both readers are now busy, so the job handed over next can only wait.
    QTRY_COMPARE(started->load(), 2);
    const auto waiting_ran = std::make_shared<std::atomic<bool>>(false);
    noted_at_end waiting_then;
    readers->run<int>(
        loops.a,
        [waiting_ran] {
            *waiting_ran = true;
            return 3;
        },
        [&answered, note = waiting_then](std::optional<int>) { ++answered; });
    QElapsedTimer stopping;
    stopping.start();
    readers.reset();
    // The stop should use up its 200 ms, as neither job ends by itself. The lower bound leaves
    // some room for the timers, and the upper one shows that it does not wait for the jobs.
    QVERIFY2(stopping.elapsed() >= 150 && stopping.elapsed() < 1000,
        qPrintable(QString::number(stopping.elapsed())));
    QVERIFY(waiting_then.ended_on->load() == std::this_thread::get_id());
    *held = false; // the two under way end alone, unanswered
    // Lets the two released jobs finish, so that an answer sent by mistake after the stop would
    // still be counted below.
    QTest::qWait(50);
    QVERIFY(!waiting_ran->load());
    QCOMPARE(answered.load(), 0);
}

void test_smtp::smtp_session_limits()
{
    running_service s([](companion_options &o) {
        o.own_networks = "192.0.2.0/24"; // loopback is counted like any other client here
        o.smtp_limits.address_conversations = 2;
    });
    smtp_client first(s.service.smtp_port()), second(s.service.smtp_port());
    QVERIFY(first.reply().rfind("220 ", 0) == 0);
    QVERIFY(second.reply().rfind("220 ", 0) == 0);
    smtp_client third(s.service.smtp_port());
    // The third connection is accepted and told why it is closed: the 421 stands where the
    // greeting would be.
    QCOMPARE(third.reply(), smtp_replies::too_many_from_address.line());
    first.send("QUIT\r\n");
    first.reply();
    // The place becomes free only when the service has finished closing the first session, shortly
    // after its reply to QUIT.
    QTest::qWait(50);
    smtp_client again(s.service.smtp_port());
    QVERIFY(again.reply().rfind("220 ", 0) == 0);
}

void test_smtp::smtp_deadlines_are_not_stretched_by_bytes()
{
    running_service s([](companion_options &o) {
        o.smtp_limits.command = 600ms;
        o.smtp_limits.data = 600ms;
        o.smtp_limits.data_rate = 1 << 20;
    });
    // Two points in the conversation: before any command at all, and after the sender and
    // recipient lines.
    for (const std::string &opening : { std::string(),
             std::string("HELO me\r\nMAIL FROM:<a@b>\r\n"
                         "RCPT TO:<a@lapse.test>\r\n") }) {
        smtp_client raw(s.service.smtp_port());
        raw.reply();
        raw.send(opening);
        const auto start = std::chrono::steady_clock::now();
        std::string got;
        // At most 30 rounds of 50 ms, about 1.5 s, so the loop ends even if no timeout comes.
        for (int i = 0; i < 30 && got.find("421") == std::string::npos; ++i) {
            raw.send("N"); // a byte every 50 ms, never a whole line
            QTest::qWait(50);
            got += raw.available();
        }
        QVERIFY2(got.find(smtp_replies::timed_out.line()) != std::string::npos, got.c_str());
        // The limit is 600 ms. If each byte started it afresh, it would not run out while bytes
        // arrive every 50 ms; twice the limit leaves room for slow machines.
        QVERIFY(std::chrono::steady_clock::now() - start < 1200ms);
    }
}

void test_smtp::smtp_recipients_once_and_refusals_capped_data()
{
    QTest::addColumn<QStringList>("lines"); // after EHLO and MAIL
    QTest::addColumn<QStringList>("replies"); // each compared over the length given
    QTest::addColumn<QStringList>("delivered"); // a copy each, in order
    const QStringList message { "DATA", "Subject: x", "", "hi", "." };
    // Case, quotes and a source route are set aside before names are compared. All five are
    // accepted, but the closing reply counts one mailbox and one copy is delivered.
    QTest::newRow("five RCPTs of one address, one copy")
        << (QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<Alice@LAPSE.test>",
                "RCPT TO:<\"alice\"@lapse.test>", "RCPT TO:<@relay.example:alice@lapse.test>",
                "RCPT TO:<alice@lapse.test>" }
               + message)
        << QStringList { "250", "250", "250", "250", "250", "354",
               line(smtp_replies::stored_for(1, 1)) }
        << QStringList { "alice@lapse.test" };
    QTest::newRow("two addresses named twice, a copy each")
        << (QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<bob@lapse.test>",
                "RCPT TO:<bob@lapse.test>", "RCPT TO:<alice@lapse.test>" }
               + message)
        << QStringList { "250", "250", "250", "250", "354", "250" }
        << QStringList { "alice@lapse.test", "bob@lapse.test" };
    // With three recipients taken, bob's second RCPT is still 250 because it adds nobody, while
    // dave, who would be the fourth, gets 452.
    QTest::newRow("a name again at the recipient limit is no new recipient")
        << (QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<bob@lapse.test>",
                "RCPT TO:<carol@lapse.test>", "RCPT TO:<bob@lapse.test>",
                "RCPT TO:<dave@lapse.test>" }
               + message)
        << QStringList { "250", "250", "250", "250", line(smtp_replies::too_many_recipients), "354",
               "250" }
        << QStringList { "alice@lapse.test", "bob@lapse.test", "carol@lapse.test" };
    // Three refusals are allowed, whatever their cause, and the fourth is answered 421. The last
    // line gets no reply, as the session has ended, and alice's accepted recipient is dropped with
    // it.
    QTest::newRow("refused up to the limit, then 421 and closed")
        << QStringList { "RCPT TO:<alice@lapse.test>", "RCPT TO:<x1@lapse.test>",
               "RCPT TO:<x2@elsewhere.test>", "RCPT TO:<x3>", "RCPT TO:<x4@lapse.test>",
               "RCPT TO:<bob@lapse.test>" }
        << QStringList { "250", line(smtp_replies::no_such_mailbox),
               line(smtp_replies::not_our_domain), line(smtp_replies::bad_recipient),
               line(smtp_replies::too_many_refused) }
        << QStringList {};
    // Two refusals before RSET and one after make three, so the next is the one too many: the
    // count belongs to the session and not to the transaction.
    QTest::newRow("RSET and MAIL do not set the count back")
        << QStringList { "RCPT TO:<x1@lapse.test>", "RCPT TO:<x2@lapse.test>", "RSET",
               "MAIL FROM:<a@b>", "RCPT TO:<x3@lapse.test>", "RCPT TO:<x4@lapse.test>" }
        << QStringList { "550", "550", "250", "250", "550", line(smtp_replies::too_many_refused) }
        << QStringList {};
    // The RSET removes the sender, so five RCPTs are refused for their order with 503. That is
    // more than the limit of three, yet the session goes on and takes a mail.
    QTest::newRow("what is not a refused recipient is not counted")
        << (QStringList { "RSET", "RCPT TO:<x1@lapse.test>", "RCPT TO:<x2@lapse.test>",
                "RCPT TO:<x3@lapse.test>", "RCPT TO:<x@y> NOTIFY=NEVER", "RCPT TO:x",
                "MAIL FROM:<a@b>", "RCPT TO:<alice@lapse.test>", "RCPT TO:<alice@lapse.test>" }
               + message)
        << QStringList { "250", "503", "503", "503", "503", "503", "250", "250", "250", "354",
               "250" }
        << QStringList { "alice@lapse.test" };
}

void test_smtp::smtp_recipients_once_and_refusals_capped()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, delivered);
    fixed_intake mails("lapse.test",
        { "alice@lapse.test", "bob@lapse.test", "carol@lapse.test", "dave@lapse.test" });
    smtp_limits limits;
    limits.max_recipients = 3;
    limits.max_refused = 3;
    smtp_conversation session(mails, limits, false, { "192.0.2.9", false });
    const auto got = smtp_script(
        session, ("EHLO me\r\nMAIL FROM:<a@b>\r\n" + lines.join("\r\n") + "\r\n").toStdString());
    QStringList said;
    // Starts at 2 to skip the replies to EHLO and MAIL. Each reply is cut to the length expected
    // of it, so "250" compares the code and a longer text the full line. A surplus reply is kept
    // as its code and makes the lists differ.
    for (int i = 2; i < int(got.size()); ++i)
        said << QString::fromStdString(got[std::size_t(i)])
                    .left(i - 2 < replies.size() ? replies[i - 2].size() : 3);
    QCOMPARE(said, replies);
    QStringList kept;
    for (const auto &mail : mails.received)
        kept << QString::fromStdString(mail.to);
    QCOMPARE(kept, delivered);
}

void test_smtp::smtp_junk_commands_capped_data()
{
    QTest::addColumn<QString>("script"); // lines after EHLO, joined by CRLF
    QTest::addColumn<QString>("codes"); // the code of every reply after EHLO's
    const QString mail = "MAIL FROM:<a@b>|RCPT TO:<alice@lapse.test>|DATA|Subject: x||hi|.";
    // Three are answered as usual, the fourth gets 421, and the fifth gets no reply because the
    // session is over.
    QTest::newRow("NOOP past the limit") << "NOOP|NOOP|NOOP|NOOP|NOOP"
                                         << "250 250 250 421";
    // The DATA here is refused for its order and counts like the others: it is the fourth, so it
    // gets 421 in place of 503.
    QTest::newRow("RSET, VRFY, unknown verbs and errors alike") << "RSET|VRFY a|XYZZY|DATA|NOOP"
                                                                << "250 502 500 421";
    // The EHLO that opens the session does not count: three more are answered and the fourth is
    // refused.
    QTest::newRow("EHLO again and again") << "EHLO a|EHLO b|EHLO c|EHLO d"
                                          << "250 250 250 421";
    // Two NOOPs before the message and four after it. Without the reset the second one after it
    // would already be refused; with it, the fourth is.
    QTest::newRow("a message taken sets the count back")
        << "NOOP|NOOP|" + mail + "|NOOP|NOOP|NOOP|NOOP"
        << "250 250 250 250 354 250 250 250 250 421";
    // If MAIL and RCPT counted, the RSET would be the fifth and get 421. It is answered 250, and
    // QUIT still gets its 221.
    QTest::newRow("a transaction's own commands are not junk")
        << "NOOP|NOOP|MAIL FROM:<a@b>|RCPT TO:<alice@lapse.test>|RSET|QUIT"
        << "250 250 250 250 250 221";
}

// A session of commands that take no mail in is closed, as a session of refusals is.
void test_smtp::smtp_junk_commands_capped()
{
    QFETCH(QString, script);
    QFETCH(QString, codes);
    fixed_intake mails("lapse.test", { "alice@lapse.test" });
    smtp_limits limits;
    limits.max_junk = 3;
    smtp_conversation session(mails, limits, false, { "192.0.2.9", false });
    const auto got = smtp_script(
        session, ("EHLO me\r\n" + script.split('|').join("\r\n") + "\r\n").toStdString());
    QStringList said;
    for (std::size_t i = 1; i < got.size(); ++i)
        said << QString::fromStdString(got[i].substr(0, 3));
    QCOMPARE(said.join(' '), codes);
}

void test_smtp::framer_cuts_streams_as_read_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("chunk"); // bytes a read
    QTest::addColumn<QStringList>("codes");
    // About twice the longest command, so that its end lies well beyond the point where the limit
    // is passed. It must still be answered once, with the remainder dropped and not read as
    // further commands.
    const QByteArray overlong
        = "NOOP " + QByteArray(2 * smtp_conversation::max_command, 'a') + "\r\n";
    const QByteArray mail = "MAIL FROM:<a@b>\r\nRCPT TO:<alice@lapse.test>\r\nDATA\r\n"
                            "Subject: s\r\n\r\nbody\r\n.\r\n";
    // A byte at a time, an odd size that cuts through CRLFs and endings, and one large enough to
    // hold the stream in a single read.
    for (const int chunk : { 1, 7, 1 << 20 }) {
        const QByteArray by = " (" + QByteArray::number(chunk) + " a read)";
        QTest::newRow("an overlong line, then a good command" + by) << "EHLO x\r\n" + overlong
                + "NOOP\r\n" << chunk << QStringList { "250", "500", "250" };
        QTest::newRow("two overlong lines, each answered once" + by) << overlong + overlong
                + "NOOP\r\n" << chunk << QStringList { "500", "500", "250" };
        // In the largest read the NOOP arrives together with the message before it, so what
        // follows the ending dot must go back to being read as commands.
        QTest::newRow("commands pipelined around DATA" + by)
            << "EHLO x\r\n" + mail + "NOOP\r\n" + mail + "QUIT\r\n"
            << chunk
            << QStringList { "250", "250", "250", "354", "250", "250", "250", "250", "354", "250",
                   "221" };
        // Commands may end in a bare LF, unlike the message text, where only CRLF ends a line.
        QTest::newRow("a bare LF ends a command" + by)
            << QByteArray("EHLO x\nNOOP\nQUIT\n") << chunk << QStringList { "250", "250", "221" };
        // "NOOP " is 5 bytes and the CRLF 2, so the line is exactly max_command long with its
        // ending included.
        QTest::newRow("a line of the longest length is a command" + by)
            << "NOOP " + QByteArray(smtp_conversation::max_command - 7, 'a') + "\r\nNOOP\r\n"
            << chunk << QStringList { "250", "250" };
    }
}

// Every stream gets the same replies however the reads cut it: the framer of the connection, of
// the tests' scripted client and of the fuzz target alike.
void test_smtp::framer_cuts_streams_as_read()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, chunk);
    QFETCH(QStringList, codes);
    // The expected codes are the same for each chunk size, which is what makes this a test of the
    // cutting and not of the commands.
    QCOMPARE(codes_of_stream(stream.toStdString(), std::size_t(chunk)), codes);
}

QTEST_MAIN(test_smtp)
#include "test_smtp.moc"
