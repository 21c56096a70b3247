// Every libcurl call of the program: one easy handle keeps the cookies, one multi handle the
// connection, and curl_multi_poll lets another thread end a request at once.
#include "service_client.h"

#include <curl/curl.h>

#include <algorithm>

namespace {
struct easy_cleanup
{
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct multi_cleanup
{
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct slist_cleanup
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

void check(CURLcode code, const char *what)
{
    if (code != CURLE_OK)
        throw mailbox_error(std::string("cannot set up the HTTP client (") + what
            + "): " + curl_easy_strerror(code));
}

void check(CURLMcode code, const char *what)
{
    if (code != CURLM_OK)
        throw mailbox_error(
            std::string("HTTP client failed in ") + what + ": " + curl_multi_strerror(code));
}
} // namespace

struct service_client::handles
{
    std::unique_ptr<CURL, easy_cleanup> easy;
    std::unique_ptr<CURLM, multi_cleanup> multi;
    std::unique_ptr<curl_slist, slist_cleanup> headers;
    char error[CURL_ERROR_SIZE] = {};
    std::string body; // decoded
    std::size_t max_body = 0;
    bool too_large = false;
    // The silence limit, on the bytes that libcurl counts as received: header lines and the body
    // as it came over the wire.
    std::chrono::milliseconds silence {};
    curl_off_t heard = 0;
    std::chrono::steady_clock::time_point heard_at;
    bool silent = false;

    static size_t keep(char *data, size_t size, size_t count, void *self)
    {
        auto *h = static_cast<handles *>(self);
        const size_t bytes = size * count;
        if (h->body.size() + bytes > h->max_body) {
            h->too_large = true;
            return 0;
        }
        h->body.append(data, bytes);
        return bytes;
    }

    // libcurl's transfer-progress callback, called whenever the request is driven.
    static int progress(void *self, curl_off_t, curl_off_t body_bytes, curl_off_t, curl_off_t)
    {
        auto *h = static_cast<handles *>(self);
        long header_bytes = 0;
        curl_easy_getinfo(h->easy.get(), CURLINFO_HEADER_SIZE, &header_bytes);
        const auto now = std::chrono::steady_clock::now();
        if (header_bytes + body_bytes != h->heard) {
            h->heard = header_bytes + body_bytes;
            h->heard_at = now;
        }
        h->silent = now - h->heard_at >= h->silence;
        return h->silent ? 1 : 0; // 1 ends the request
    }
};

service_client::service_client(service_settings s, std::vector<std::string> headers)
    : settings(std::move(s)), header_lines(std::move(headers))
{
}

// Made on the first request, on the worker's thread, so that start-up pays nothing for TLS.
service_client::handles &service_client::set_up()
{
    if (curl)
        return *curl;

    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready)
        throw mailbox_error("cannot initialise libcurl");
    auto made = std::make_unique<handles>();
    handles *curl = made.get();
    curl->easy.reset(curl_easy_init());
    curl->multi.reset(curl_multi_init());
    if (!curl->easy || !curl->multi)
        throw mailbox_error("cannot create the HTTP client");
    for (const std::string &header : header_lines)
        curl->headers.reset(curl_slist_append(curl->headers.release(), header.c_str()));
    // curl would otherwise ask for 100-continue and wait for it on larger forms.
    curl->headers.reset(curl_slist_append(curl->headers.release(), "Expect:"));
    curl->max_body = settings.limits.max_body;
    curl->silence = settings.limits.silence;

    CURL *e = curl->easy.get();
    check(curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""), "cookies");
    check(curl_easy_setopt(e, CURLOPT_HTTPHEADER, curl->headers.get()), "headers");
    check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"), "protocols");
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
    if (!settings.ca_pem.empty()) {
        curl_blob roots { const_cast<char *>(settings.ca_pem.data()), settings.ca_pem.size(),
            CURL_BLOB_COPY };
        check(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots), "trusted roots");
    }
    check(curl_easy_setopt(
              e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.limits.connect.count())),
        "connect time-out");
    check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.limits.total.count())),
        "time-out");
    // Whatever libcurl can decode is asked for; the size limit counts the decoded bytes in keep(),
    // and a declared length is refused at once.
    check(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""), "encodings");
    check(curl_easy_setopt(
              e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.limits.max_body)),
        "size limit");
    check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &handles::keep), "writer");
    check(curl_easy_setopt(e, CURLOPT_WRITEDATA, curl), "writer");
    check(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &handles::progress), "progress");
    check(curl_easy_setopt(e, CURLOPT_XFERINFODATA, curl), "progress");
    check(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L), "progress");
    check(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl->error), "error buffer");
    check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), "signals");

    const std::lock_guard<std::mutex> hold(publish);
    this->curl = std::move(made);
    return *this->curl;
}

service_client::~service_client() = default;

nlohmann::json service_client::apply(const std::string &name)
{
    return post(
        "/api/email_apply", form_encode({ { "email_name", name }, { "site", settings.site } }));
}

nlohmann::json service_client::fetch(const std::string &email)
{
    return post("/api/email_get", form_encode({ { "email", email } }));
}

int service_client::poll_time() const
{
    const auto left = curl->heard_at + settings.limits.silence - std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, 1000));
}

void service_client::interrupt()
{
    interrupted = true;
    const std::lock_guard<std::mutex> hold(publish);
    if (curl)
        curl_multi_wakeup(curl->multi.get());
}

nlohmann::json service_client::post(const char *path, const std::string &form)
{
    const std::string url = "https://" + settings.host + path;
    handles &h = set_up();
    // After set_up(): an interrupt() that came before the handles were published is seen here.
    if (interrupted)
        throw mailbox_error(url + ": request interrupted");
    CURL *e = h.easy.get();
    CURLM *m = h.multi.get();
    check(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), "address");
    check(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())),
        "form");
    check(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, form.c_str()), "form");
    h.body.clear();
    h.too_large = false;
    h.silent = false;
    h.error[0] = '\0';
    h.heard = 0;
    h.heard_at = std::chrono::steady_clock::now();

    check(curl_multi_add_handle(m, e), "curl_multi_add_handle");
    // Every failure names the address, and the reply's HTTP status once one has come.
    const auto fail = [&](const std::string &why) {
        curl_multi_remove_handle(m, e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        throw mailbox_error(
            url + ": " + (status ? "HTTP " + std::to_string(status) + ": " : "") + why);
    };
    for (int running = 1; running;) {
        CURLMcode code = curl_multi_perform(m, &running);
        if (code == CURLM_OK && running)
            code = curl_multi_poll(m, nullptr, 0, poll_time(), nullptr);
        if (code != CURLM_OK)
            fail(curl_multi_strerror(code));
        if (interrupted)
            fail("request interrupted");
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE)
            result = msg->data.result;

    if (h.silent)
        fail("nothing received for " + std::to_string(settings.limits.silence.count()) + " ms");
    if (h.too_large || result == CURLE_FILESIZE_EXCEEDED)
        fail("reply larger than " + std::to_string(settings.limits.max_body) + " bytes");
    if (result != CURLE_OK)
        fail(h.error[0] ? h.error : curl_easy_strerror(result));
    nlohmann::json reply;
    try {
        reply = read_reply(h.body, settings.limits.max_depth);
    } catch (const mailbox_error &bad) {
        fail(bad.what());
    }
    curl_multi_remove_handle(m, e);
    return reply;
}
