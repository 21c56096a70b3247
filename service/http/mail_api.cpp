// The two API requests, with the message texts the program acts on.
#include "http/mail_api.h"

#include "base/ascii.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/log_rate.h"
#include "base/metrics.h"
#include "http/fetch_reply.h"
#include "protocol/api_protocol.h"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <unordered_map>

using nlohmann::json;

namespace {
const char unavailable[] = "服务暂时不可用，请稍后再试";

void random_bytes(unsigned char *bytes, int size)
{
    if (RAND_bytes(bytes, size) != 1)
        throw std::runtime_error("no random bytes from OpenSSL");
}

std::string cookie_value(std::string_view cookies)
{
    const std::string prefix = std::string(api::session_cookie) + "=";
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string_view::npos)
            end = cookies.size();
        const std::size_t start = cookies.find_first_not_of(' ', at);
        if (start < end && cookies.compare(start, prefix.size(), prefix) == 0)
            return std::string(cookies.substr(start + prefix.size(), end - start - prefix.size()));
        at = end + 1;
    }
    return {};
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string form_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0
            && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A reply of one of the service's own texts, each made into JSON once on each thread: most
// requests are polls answered with the same text.
api_reply message(const char *text, int status = 200)
{
    thread_local std::unordered_map<const char *, reply_pieces> made;
    auto found = made.find(text);
    if (found == made.end())
        found = made.emplace(text,
                        reply_pieces {
                            std::make_shared<const std::string>(json_text({ { "msg", text } })) })
                    .first;
    return { status, found->second, {} };
}

bool is_fetch(const api_request &request)
{
    return request.method == "POST" && request.target == api::fetch_path;
}

constexpr std::size_t token_size = 64;

// Refusals are logged at most this often a minute for one client address, as SMTP's are: a
// client that asks in a loop cannot flood the log.
constexpr std::size_t refusal_lines = 10;

void log_refusal(const client_info &client, const std::string &text)
{
    static log_rate rate; // one for the process: a client counts the same on every connection
    log_limited(rate, client, refusal_lines, text);
}

const replies_in_flight::share &client_share(const api_request &request)
{
    static const replies_in_flight::share none;
    return request.share ? *request.share : none;
}

// The token of /attachment/TOKEN[/NAME][?…]; empty for any other target.
std::string_view attachment_token(std::string_view target)
{
    target = target.substr(0, target.find('?'));
    const std::string_view prefix = api::attachment_path;
    if (target.substr(0, prefix.size()) != prefix)
        return {};
    const std::string_view token = target.substr(prefix.size(), token_size);
    const std::string_view after
        = target.substr(std::min(target.size(), prefix.size() + token_size));
    const bool hex = token.size() == token_size
        && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    return hex && (after.empty() || after.front() == '/') ? token : std::string_view();
}

// The name without what a file name should never hold: control characters and the marks that
// turn text around (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); at most 200 bytes, whole
// characters.
std::string shown_name(const std::string &name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size() && out.size() < 200;) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        const std::string_view ch = std::string_view(name).substr(i, length);
        i += length;
        const bool turning = ch == "\u200e" || ch == "\u200f" || (ch >= "\u202a" && ch <= "\u202e")
            || (ch >= "\u2066" && ch <= "\u2069");
        if (c < 0x20 || c == 0x7F || ch == "\u0085" || turning || out.size() + length > 200)
            continue;
        out += ch;
    }
    return out;
}
} // namespace

const char *served_type(const std::string &type)
{
    // Types that a browser shows as what they are and nothing more, whose scripts, if any, it
    // keeps out of the page's origin; text of any kind goes as bytes, since a sniffing or an
    // old browser could take it for HTML.
    static const char *const kept[] = { "application/pdf", "image/png", "image/jpeg", "image/gif",
        "image/webp", "audio/mpeg", "audio/ogg", "video/mp4", "application/zip" };
    for (const char *safe : kept)
        if (type == safe)
            return safe;
    return "application/octet-stream";
}

// RFC 6266 with RFC 8187's filename* for the whole name, and an ASCII filename for old clients:
// no quote, backslash, slash, control or other byte that could end the field or name a path.
std::string download_fields(const std::string &name)
{
    const std::string shown = shown_name(name);
    std::string plain;
    for (const char c : shown) {
        if (c == '/')
            plain += '_';
        else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            plain += c;
    }
    plain.erase(0, plain.find_first_not_of(". "));
    if (plain.empty())
        plain = "attachment";
    return "Content-Disposition: attachment; filename=\"" + plain + "\""
        + (shown.empty() ? "" : "; filename*=UTF-8''" + percent_encoded(shown))
        + "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
          "Content-Security-Policy: sandbox\r\n";
}

std::string random_key()
{
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

mail_api::mail_api(mail_store &s, std::string key, reply_limits l, std::size_t replying_bytes,
    std::size_t client_replying_bytes)
    : store(s), limits(l), replying(replying_bytes, client_replying_bytes)
{
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed.reset(hmac ? EVP_MAC_CTX_new(hmac) : nullptr, EVP_MAC_CTX_free);
    EVP_MAC_free(hmac);
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[]
        = { OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end() };
    if (!keyed
        || EVP_MAC_init(keyed.get(), reinterpret_cast<const unsigned char *>(key.data()),
               key.size(), parameters)
            != 1)
        throw std::runtime_error("cannot set up HMAC-SHA256 with OpenSSL");
}

std::string mail_api::form_value(std::string_view body, std::string_view name)
{
    for (std::size_t at = 0; at <= body.size();) {
        std::size_t end = body.find('&', at);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (form_decoded(pair.substr(0, equals)) == name)
            return equals == std::string_view::npos ? std::string()
                                                    : form_decoded(pair.substr(equals + 1));
        at = end + 1;
    }
    return {};
}

std::string mail_api::signed_token(const std::string &random_hex) const
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> copy(
        EVP_MAC_CTX_dup(keyed.get()), EVP_MAC_CTX_free);
    if (!copy
        || EVP_MAC_update(copy.get(), reinterpret_cast<const unsigned char *>(random_hex.data()),
               random_hex.size())
            != 1
        || EVP_MAC_final(copy.get(), mac, &length, sizeof mac) != 1)
        throw std::runtime_error("HMAC-SHA256 failed in OpenSSL");
    return random_hex + hex_text(mac, 16);
}

std::string mail_api::session_of(const api_request &request, api_reply &reply) const
{
    const std::string presented = cookie_value(request.cookies);
    if (presented.size() == 64) {
        if (request.proven && *request.proven == presented)
            return presented;
        const std::string expected = signed_token(presented.substr(0, 32));
        if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0) {
            if (request.proven)
                *request.proven = presented;
            return presented;
        }
    }
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    const std::string token = signed_token(hex_text(bytes, sizeof bytes));
    reply.set_cookie = std::string(api::session_cookie) + "=" + token
        + "; HttpOnly; Secure; SameSite=Strict; Path=/";
    return token;
}

void mail_api::handle(const api_request &request, std::function<void(api_reply)> done)
{
    if (request.method == "POST" && request.target == api::apply_path)
        return apply(request, std::move(done));
    if (is_fetch(request))
        return fetch(request, std::move(done));
    if ((request.method == "GET" || request.method == "HEAD")
        && request.target.substr(0, sizeof api::attachment_path - 1) == api::attachment_path)
        return attachment(request, std::move(done));
    metrics::add(metrics::api_other_refused);
    done(message("没有这个接口", 404));
}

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
    const auto answer = [set_cookie = cookie.set_cookie, done = std::move(done)](api_reply reply) {
        reply.set_cookie = set_cookie;
        done(std::move(reply));
    };
    const std::string name = form_value(request.body, api::name_field);
    if (form_value(request.body, api::site_field) != "@" + store.domain())
        return answer(message("不支持该邮箱域名"));
    if (!mail_store::valid_name(name))
        return answer(message("用户名须为1到64个英文字母、数字、点、下划线或连字符"));
    store.claim(session, name, request.client,
        [answer = std::move(answer), client = request.client](
            mail_store::claim_result outcome, const std::string &address) {
            const auto refused = [&](const char *why, const char *text,
                                     metrics::counter counted = metrics::api_apply_refused) {
                log_refusal(
                    client, "apply " + address + " from " + client.address + " refused: " + why);
                metrics::add(counted);
                answer(message(text));
            };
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
                metrics::add(mails.empty() ? metrics::api_fetch_no_mail : metrics::api_fetch_mails);
                if (mails.empty())
                    reply = message(api::no_mail);
                else if (reply_pieces held
                         = replying.hold_within(fetch_reply(std::move(mails), limits), *who);
                         held.empty())
                    reply = message(unavailable);
                else
                    reply = { 200, std::move(held), {} };
            }
            reply.set_cookie = set_cookie;
            done(std::move(reply));
        });
}

// One answer for every token that finds nothing, of any form: a client learns nothing from it.
void mail_api::attachment(const api_request &request, std::function<void(api_reply)> done)
{
    const std::string token(attachment_token(request.target));
    if (token.empty())
        return done(message("没有这个附件", 404));
    // Room for the largest attachment before it is read (from Redis, a copy of its own), then
    // for what it holds until it is sent.
    const replies_in_flight::share *who = &client_share(request);
    auto taken = std::make_shared<replies_in_flight::reservation>(
        replying.reserve(limits.attachment_bytes, *who));
    if (!*taken) {
        metrics::add(metrics::limit_replying_bytes); // the budget's or the client's share
        return done(message(unavailable, 503));
    }
    store.attachment(
        token, [this, taken, who, done = std::move(done)](mail_store::file f, kept_attachment a) {
            if (f != mail_store::file::found || !a.bytes)
                return done(f == mail_store::file::unavailable ? message(unavailable, 503)
                                                               : message("没有这个附件", 404));
            api_reply reply { 200,
                replying.hold(reply_pieces { std::move(a.bytes) }, std::move(*taken), *who), {} };
            reply.content_type = served_type(a.type);
            reply.fields = download_fields(a.name);
            done(std::move(reply));
        });
}
