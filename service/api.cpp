// The two API requests, with the message texts the program acts on.
#include "api.h"

#include "log.h"
#include "mail_store.h"
#include "reply_budget.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

using nlohmann::json;

namespace {
const char cookie_name[] = "lapse_session";
// The HTTP library refuses a larger body with status 413, which the constructor's error handler
// words as too large.
constexpr std::size_t max_body = 64 * 1024;

std::string hex(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void random_bytes(unsigned char *bytes, int size)
{
    if (RAND_bytes(bytes, size) != 1)
        throw std::runtime_error("no random bytes from OpenSSL");
}

// Walks the Cookie header piece by piece and returns the value of the first pair with our name, or
// an empty string. In "a=1; lapse_session=xy" the first piece ends at 3 and does not match; the
// second starts at 5, past the space, and gives "xy".
std::string cookie_value(const httplib::Request &request)
{
    const std::string prefix = std::string(cookie_name) + "=";
    const std::string cookies = request.get_header_value("Cookie");
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::size_t start = cookies.find_first_not_of(' ', at);
        // A blank piece leaves start at end, and trailing spaces leave it at npos, so neither is
        // compared.
        if (start < end && cookies.compare(start, prefix.size(), prefix) == 0)
            return cookies.substr(start + prefix.size(), end - start - prefix.size());
        at = end + 1;
    }
    return {};
}

// Bytes that are no UTF-8 come out as U+FFFD; dump's default handler would throw on them.
void reply(httplib::Response &response, const json &body, int status = 200)
{
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
        "application/json; charset=utf-8");
}
} // namespace

// The key is drawn afresh for each object, so a token signed under another one does not match and
// its client gets a new session. The handlers keep `this` and the object keeps a reference to the
// store: both must outlive the server's last request.
mail_api::mail_api(httplib::Server &server, mail_store &s) : store(s)
{
    random_bytes(key.data(), static_cast<int>(key.size()));
    server.set_payload_max_length(max_body);
    server.Post("/api/email_apply",
        [this](const httplib::Request &q, httplib::Response &r) { apply(q, r); });
    server.Post(
        "/api/email_get", [this](const httplib::Request &q, httplib::Response &r) { fetch(q, r); });
    // The status is passed on, since reply would otherwise set it to 200.
    server.set_error_handler([](const httplib::Request &, httplib::Response &r) {
        reply(r, { { "msg", r.status == 413 ? "请求过大" : "没有这个接口" } }, r.status);
    });
}

std::string mail_api::signed_token(const std::string &random_hex) const
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The MAC is taken over the hex digits as text, not over the bytes they stand for, and cut to
    // 16 of its 32 bytes: 32 digits in, 64 out.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
        reinterpret_cast<const unsigned char *>(random_hex.data()), random_hex.size(), mac,
        &length);
    return random_hex + hex(mac, 16);
}

std::string mail_api::session_of(const httplib::Request &request, httplib::Response &response)
{
    const std::string presented = cookie_value(request);
    // Only at 64 characters is the cookie as long as the expected token, and the comparison below
    // reads that many bytes from both.
    if (presented.size() == 64) {
        const std::string expected = signed_token(presented.substr(0, 32));
        if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0)
            return presented;
    }
    // A cookie that is missing, of another length or wrongly signed ends here alike: its client
    // starts over with a new session.
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    const std::string token = signed_token(hex(bytes, sizeof bytes));
    response.set_header("Set-Cookie",
        std::string(cookie_name) + "=" + token + "; HttpOnly; Secure; SameSite=Strict; Path=/");
    return token;
}

void mail_api::apply(const httplib::Request &request, httplib::Response &response)
{
    // Settled before the checks, so that a refusal hands out a new cookie too.
    const std::string session = session_of(request, response);
    const std::string name = request.get_param_value("email_name");
    if (request.get_param_value("site") != "@" + store.domain())
        return reply(response, { { "msg", "不支持该邮箱域名" } });
    if (!mail_store::valid_name(name))
        return reply(
            response, { { "msg", "用户名须为1到64个英文字母、数字、点、下划线或连字符" } });
    std::string address;
    // Each outcome is answered with status 200 and told apart by its msg; only a granted claim
    // carries data.
    switch (store.apply(session, name, address)) {
    case mail_store::claim::taken:
        log_event("apply " + address + " refused: taken");
        return reply(response, { { "msg", "该用户名已被占用，请换一个" } });
    case mail_store::claim::full:
        log_event("apply " + address + " refused: no room");
        return reply(response, { { "msg", "邮箱数量已达上限，请稍后再试" } });
    case mail_store::claim::granted:
        log_event("apply " + address + " granted");
        return reply(response, { { "msg", "申请成功" }, { "data", address } });
    }
}

void mail_api::fetch(const httplib::Request &request, httplib::Response &response)
{
    const std::string session = session_of(request, response);
    std::vector<stored_mail> mails;
    switch (store.fetch(session, request.get_param_value("email"), mails)) {
    case mail_store::read::unknown:
        return reply(response, { { "msg", "邮箱不存在或已失效" } });
    case mail_store::read::not_yours:
        log_event("fetch refused: mailbox of another session");
        return reply(response, { { "msg", "无权读取该邮箱" } });
    case mail_store::read::mails:
        break;
    }
    // An empty mailbox has a text of its own and no data field.
    if (mails.empty())
        return reply(response, { { "msg", "服务器还未收到邮件" } });
    reply(response, { { "msg", "获取邮件成功" }, { "data", mails_within_budget(mails, {}) } });
}
