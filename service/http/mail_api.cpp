// The API's routing: each request to the handler of its method and path, and the two requests and
// an attachment's download answered with the texts the program acts on.
#include "http/mail_api.h"

#include "base/json_text.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "base/metrics.h"
#include "http/download_fields.h"
#include "http/fetch_reply.h"
#include "http/form_fields.h"
#include "http/message_cache.h"
#include "http/session_tokens.h"
#include "protocol/api_protocol.h"

namespace {
// One text for three answers: apply and fetch send it with status 200, attachment with 503.
const char unavailable[] = "服务暂时不可用，请稍后再试";

// The status defaults to 200, so apply and fetch refuse with a 200 too and a client tells the
// outcomes apart by the text. Only unknown paths and attachments pass a status of their own.
api_reply message(const char *text, int status = 200)
{
    return { status, cached_message(text), {} };
}

// Shared by handle and waits_for_room, so that both mean the same requests. The target must match
// exactly: one with a query string is no fetch and ends as a 404.
bool is_fetch(const api_request &request)
{
    return request.method == "POST" && request.target == api::fetch_path;
}

constexpr std::size_t token_size = 64;

// Refusals are logged at most this often a minute for one client address, as SMTP's are: a
// client that asks in a loop cannot flood the log.
constexpr std::size_t refusal_lines = 10;

// Apply and fetch refusals draw on the same rate, so a client's ten lines a minute cover both
// together.
void log_refusal(const client_info &client, const std::string &text)
{
    static log_rate rate; // one for the process: a client counts the same on every connection
    log_limited(rate, client, refusal_lines, text);
}

// Answers by reference because fetch and attachment keep the address until the store calls back.
// The fallback is static for that reason, and what `share` points at must live until the request
// is answered.
const replies_in_flight::share &client_share(const api_request &request)
{
    static const replies_in_flight::share none;
    return request.share ? *request.share : none;
}

// The token of /attachment/TOKEN[/NAME][?…]; empty for any other target.
std::string_view attachment_token(std::string_view target)
{
    // With no '?' find gives npos, and substr then keeps the whole target.
    target = target.substr(0, target.find('?'));
    const std::string_view prefix = api::attachment_path;
    if (target.substr(0, prefix.size()) != prefix)
        return {};
    const std::string_view token = target.substr(prefix.size(), token_size);
    // substr throws when it starts past the end, hence the min. With a 12-character prefix and
    // only 10 characters after it, it starts at min(22, 76) = 22 and `after` is empty; the short
    // token then fails the size test below.
    const std::string_view after
        = target.substr(std::min(target.size(), prefix.size() + token_size));
    const bool hex = token.size() == token_size
        && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    // The token must end where the target does or at a '/'. Of 65 hex digits the last one lands in
    // `after`, so the target is refused rather than cut to its first 64.
    return hex && (after.empty() || after.front() == '/') ? token : std::string_view();
}
} // namespace

// The callbacks of fetch and attachment capture `this`, so this object must outlive every store
// call under way.
mail_api::mail_api(mail_store &s, const std::string &key, reply_limits l,
    std::size_t download_bytes, std::size_t replying_bytes, std::size_t client_replying_bytes)
    : store(s), sessions(key), limits(l), download_bytes(download_bytes),
      replying(replying_bytes, client_replying_bytes)
{
}

// Takes a reply for its set_cookie field, which the session lookup may fill. Callers pass a
// scratch reply and copy the field into the one they send.
std::string mail_api::session_of(const api_request &request, api_reply &reply) const
{
    return sessions.session(
        cookie_value(request.cookies, api::session_cookie), request.proven, reply.set_cookie);
}

void mail_api::handle(const api_request &request, std::function<void(api_reply)> done)
{
    if (request.method == "POST" && request.target == api::apply_path)
        return apply(request, std::move(done));
    if (is_fetch(request))
        return fetch(request, std::move(done));
    // sizeof counts the array's closing NUL, hence the minus one. Only the prefix is compared
    // here; attachment checks the rest.
    if ((request.method == "GET" || request.method == "HEAD")
        && request.target.substr(0, sizeof api::attachment_path - 1) == api::attachment_path)
        return attachment(request, std::move(done));
    // A known path asked with the wrong method ends here as well, such as a GET of the fetch path.
    metrics::add(metrics::api_other_refused);
    done(message("没有这个接口", 404));
}

// Only fetches wait. A false answer promises nothing, since fetch checks again when it holds the
// reply's bytes and can still find no room.
bool mail_api::waits_for_room(const api_request &request) const
{
    // The client's share is held to the reply's own bytes once it is made: one with a download
    // in flight still fetches a small mailbox.
    return is_fetch(request) && !replying.room_for(limits.reply_bytes, {});
}

void mail_api::apply(const api_request &request, std::function<void(api_reply)> done)
{
    api_reply cookie;
    const std::string session = session_of(request, cookie);
    // Every answer of apply goes through this, so a refused request gets its session cookie too
    // and the next try can come from the same session.
    const auto answer = [set_cookie = cookie.set_cookie, done = std::move(done)](api_reply reply) {
        reply.set_cookie = set_cookie;
        done(std::move(reply));
    };
    const std::string name = form_value(request.body, api::name_field);
    // The field carries the '@' itself: for the domain example.org it must read "@example.org", in
    // the same case.
    if (form_value(request.body, api::site_field) != "@" + store.domain())
        return answer(message("不支持该邮箱域名"));
    if (!mail_store::valid_name(name))
        return answer(message("用户名须为1到64个英文字母、数字、点、下划线或连字符"));
    // The callback has its own copy of the client: the caller's request may be a local that is
    // gone once handle returns, as it is in the HTTPS session.
    store.claim(session, name, request.client,
        [answer = std::move(answer), client = request.client](
            mail_store::claim_result outcome, const std::string &address) {
            // `why` goes to the log and `text` to the client. The cases for a limit add that
            // limit's counter beside the one counted here, while an unavailable store replaces the
            // refusal counter with its own.
            const auto refused = [&](const char *why, const char *text,
                                     metrics::counter counted = metrics::api_apply_refused) {
                log_refusal(
                    client, "apply " + address + " from " + client.address + " refused: " + why);
                metrics::add(counted);
                answer(message(text));
            };
            // Each case answers and returns, and there is no default: a new claim_result needs a
            // case here, or `done` is never called and the client waits for nothing.
            switch (outcome) {
            case mail_store::claim_result::taken:
                return refused("taken", "该用户名已被占用，请换一个");
            case mail_store::claim_result::full:
                metrics::add(metrics::limit_mailboxes);
                return refused("no room", "邮箱数量已达上限，请稍后再试");
            case mail_store::claim_result::session_full:
                metrics::add(metrics::limit_session_mailboxes);
                return refused("session holds its limit", "每个会话可同时持有的邮箱已达上限");
            case mail_store::claim_result::address_full:
                metrics::add(metrics::limit_address_mailboxes);
                return refused("address holds its limit", "来自该地址的邮箱已达上限，请稍后再试");
            case mail_store::claim_result::network_full:
                metrics::add(metrics::limit_network_mailboxes);
                return refused("network holds its limit", "来自该网络的邮箱已达上限，请稍后再试");
            case mail_store::claim_result::unavailable:
                return refused("store unavailable", unavailable, metrics::api_apply_unavailable);
            case mail_store::claim_result::granted:
                log_event("apply " + address + " granted");
                metrics::add(metrics::api_apply_granted);
                return answer({ 200,
                    { std::make_shared<const std::string>(
                        json_text({ { "msg", api::applied }, { "data", address } })) },
                    {} });
            }
        });
}

void mail_api::fetch(const api_request &request, std::function<void(api_reply)> done)
{
    api_reply cookie;
    const std::string session = session_of(request, cookie);
    // The store decides whether this session may read the address; here each outcome only becomes
    // a counter and a reply.
    store.fetch(session, form_value(request.body, api::address_field),
        [this, set_cookie = cookie.set_cookie, done = std::move(done), client = request.client,
            who = &client_share(request)](mail_store::read outcome, std::vector<mail_ptr> mails) {
            api_reply reply;
            switch (outcome) {
            case mail_store::read::unknown:
                metrics::add(metrics::api_fetch_refused);
                reply = message("邮箱不存在或已失效");
                break;
            case mail_store::read::not_yours:
                log_refusal(client,
                    "fetch from " + client.address + " refused: mailbox of another session");
                metrics::add(metrics::api_fetch_refused);
                reply = message("无权读取该邮箱");
                break;
            case mail_store::read::unavailable:
                metrics::add(metrics::api_fetch_unavailable);
                reply = message(unavailable);
                break;
            case mail_store::read::mails:
                // Counts what the store found, before room for the reply is sought.
                metrics::add(mails.empty() ? metrics::api_fetch_no_mail : metrics::api_fetch_mails);
                // Empty pieces from hold_within mean that the reply found no room; the client then
                // gets the unavailable text instead of its mails.
                if (mails.empty())
                    reply = message(api::no_mail);
                else if (reply_pieces held
                         = replying.hold_within(fetch_reply(std::move(mails), limits), *who);
                         held.empty())
                    reply = message(unavailable);
                else
                    reply = { 200, std::move(held), {} };
            }
            // Set after the switch because each case assigns a whole new reply, which would wipe a
            // cookie set earlier.
            reply.set_cookie = set_cookie;
            done(std::move(reply));
        });
}

// One answer for every token that finds nothing, of any form: a client learns nothing from it.
void mail_api::attachment(const api_request &request, std::function<void(api_reply)> done)
{
    // A copy, since the target is only a view into the request. The token alone decides: no
    // session is looked up and no cookie set.
    const std::string token(attachment_token(request.target));
    if (token.empty())
        return done(message("没有这个附件", 404));
    // Room for the largest attachment before it is read (from Redis, a copy of its own), then
    // for what it holds until it is sent.
    const replies_in_flight::share *who = &client_share(request);
    // Shared so that copies of the callback refer to one reservation. A found file moves it into
    // the reply's hold; otherwise it goes with the callback.
    auto taken
        = std::make_shared<replies_in_flight::reservation>(replying.reserve(download_bytes, *who));
    if (!*taken) {
        metrics::add(metrics::limit_replying_bytes); // the budget's or the client's share
        return done(message(unavailable, 503));
    }
    store.attachment(
        token, [this, taken, who, done = std::move(done)](mail_store::file f, kept_attachment a) {
            // A file reported as found but without bytes counts as missing and gets the 404; only
            // an unavailable store gives 503.
            if (f != mail_store::file::found || !a.bytes)
                return done(f == mail_store::file::unavailable ? message(unavailable, 503)
                                                               : message("没有这个附件", 404));
            // Trades the reservation for the largest size for a hold on the actual bytes. Only
            // `bytes` is moved out of `a`, so its type and name can still be read below.
            api_reply reply { 200,
                replying.hold(reply_pieces { std::move(a.bytes) }, std::move(*taken), *who), {} };
            reply.content_type = served_type(a.type);
            reply.fields = download_fields(a.name);
            done(std::move(reply));
        });
}
