// Every libcurl call of the program: the client's easy handle keeps the cookies (in a share that
// its downloads use too, when it is given one), a multi handle per client and per download keeps
// the connection, and curl_multi_poll lets another thread end a request at once.
#include "service_client.h"

#include "protocol/api_protocol.h"
#include "request_form.h"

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

void ready_curl()
{
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready)
        throw mailbox_error("cannot initialise libcurl");
}

// The silence limit, on the bytes that libcurl counts as received: header lines and the body as
// it came over the wire.
struct silence_watch
{
    std::chrono::milliseconds limit {};
    curl_off_t heard = 0;
    std::chrono::steady_clock::time_point heard_at;
    bool silent = false;

    void start()
    {
        heard = 0;
        heard_at = std::chrono::steady_clock::now();
        silent = false;
    }

    // From libcurl's transfer-progress callback: whether the request is to end.
    bool ends(CURL *easy, curl_off_t body_bytes)
    {
        long header_bytes = 0;
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
        const auto now = std::chrono::steady_clock::now();
        if (header_bytes + body_bytes != heard) {
            heard = header_bytes + body_bytes;
            heard_at = now;
        }
        silent = now - heard_at >= limit;
        return silent;
    }

    // ms until the silence limit, at least 1 and at most 1000
    int poll_time() const
    {
        const auto left = heard_at + limit - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 1, 1000));
    }
};

// How driving a request ended.
struct outcome
{
    CURLMcode multi = CURLM_OK; // the multi handle failed
    bool interrupted = false;
    CURLcode result = CURLE_OK; // the request's own, once it is done
};

// Drives the one request of `m` until it is done, the multi handle fails or `interrupted` is set.
outcome drive(CURLM *m, const silence_watch &watch, const std::atomic<bool> &interrupted)
{
    outcome done;
    for (int running = 1; running;) {
        CURLMcode code = curl_multi_perform(m, &running);
        if (code == CURLM_OK && running)
            code = curl_multi_poll(m, nullptr, 0, watch.poll_time(), nullptr);
        if (code != CURLM_OK) {
            done.multi = code;
            return done;
        }
        if (interrupted) {
            done.interrupted = true;
            return done;
        }
    }
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE)
            done.result = msg->data.result;
    return done;
}

// The header list: the fixed lines, and no 100-continue, which curl would otherwise ask for and
// wait for on larger forms.
curl_slist *header_list(const std::vector<std::string> &lines)
{
    std::unique_ptr<curl_slist, slist_cleanup> list;
    for (const std::string &line : lines)
        list.reset(curl_slist_append(list.release(), line.c_str()));
    list.reset(curl_slist_append(list.release(), "Expect:"));
    if (!list)
        throw mailbox_error("cannot create the HTTP client's header list");
    return list.release();
}
} // namespace

// A libcurl share of cookies, made on its first use so that start-up pays nothing for libcurl;
// its locks are held by whichever thread's request reads or writes the cookies.
class cookie_jar
{
public:
    cookie_jar() = default;
    ~cookie_jar() // after every easy handle that used it
    {
        if (made)
            curl_share_cleanup(made);
    }
    cookie_jar(const cookie_jar &) = delete;
    cookie_jar &operator=(const cookie_jar &) = delete;

    // From any thread.
    CURLSH *share()
    {
        std::call_once(once, [this] {
            ready_curl();
            CURLSH *fresh = curl_share_init();
            if (fresh
                && curl_share_setopt(fresh, CURLSHOPT_LOCKFUNC, &cookie_jar::lock) == CURLSHE_OK
                && curl_share_setopt(fresh, CURLSHOPT_UNLOCKFUNC, &cookie_jar::unlock) == CURLSHE_OK
                && curl_share_setopt(fresh, CURLSHOPT_USERDATA, this) == CURLSHE_OK
                && curl_share_setopt(fresh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK)
                made = fresh;
            else if (fresh)
                curl_share_cleanup(fresh);
        });
        if (!made)
            throw mailbox_error("cannot create the cookie jar");
        return made;
    }

private:
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self)
    {
        static_cast<cookie_jar *>(self)->locks[data % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *self)
    {
        static_cast<cookie_jar *>(self)->locks[data % CURL_LOCK_DATA_LAST].unlock();
    }

    std::once_flag once;
    CURLSH *made = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

std::shared_ptr<cookie_jar> make_cookie_jar()
{
    return std::make_shared<cookie_jar>();
}

namespace {
// What a transport failure was, in the words the window shows before libcurl's own.
std::string transport_phrase(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "找不到服务的主机";
    case CURLE_COULDNT_CONNECT:
        return "无法连接到服务";
    case CURLE_OPERATION_TIMEDOUT:
        return "等待服务超时";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return "服务的证书不受信任";
    case CURLE_SSL_CONNECT_ERROR:
        return "无法与服务建立加密连接";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return "连接在传输中断开";
    default:
        return "网络传输失败";
    }
}

// What every request of the program sets: https alone, the peer and its name verified against
// the trusted roots, the connect and total time-outs, the cookie engine (the jar's, when there is
// one), the header list, the error buffer and no signals.
void set_common(CURL *e, const service_settings &settings, std::chrono::milliseconds total,
    curl_slist *headers, cookie_jar *jar, char *error)
{
    if (jar)
        check(curl_easy_setopt(e, CURLOPT_SHARE, jar->share()), "cookie jar");
    check(curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""), "cookies");
    check(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers), "headers");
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
    check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())), "time-out");
    check(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error), "error buffer");
    check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), "signals");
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
    silence_watch watch;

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
        return h->watch.ends(h->easy.get(), body_bytes) ? 1 : 0; // 1 ends the request
    }
};

service_client::service_client(
    service_settings s, std::vector<std::string> headers, std::shared_ptr<cookie_jar> jar)
    : settings(std::move(s)), header_lines(std::move(headers)), jar(std::move(jar))
{
}

// Made on the first request, on the worker's thread, so that start-up pays nothing for TLS.
service_client::handles &service_client::set_up()
{
    if (curl)
        return *curl;

    ready_curl();
    auto made = std::make_unique<handles>();
    handles *curl = made.get();
    curl->easy.reset(curl_easy_init());
    curl->multi.reset(curl_multi_init());
    if (!curl->easy || !curl->multi)
        throw mailbox_error("cannot create the HTTP client");
    curl->headers.reset(header_list(header_lines));
    curl->max_body = settings.limits.max_body;
    curl->watch.limit = settings.limits.silence;

    CURL *e = curl->easy.get();
    set_common(e, settings, settings.limits.total, curl->headers.get(), jar.get(), curl->error);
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

    const std::lock_guard<std::mutex> hold(publish);
    this->curl = std::move(made);
    return *this->curl;
}

service_client::~service_client() = default;

nlohmann::json service_client::apply(const std::string &name)
{
    return post(api::apply_path,
        form_encode({ { api::name_field, name }, { api::site_field, settings.site } }));
}

nlohmann::json service_client::fetch(const std::string &email)
{
    return post(api::fetch_path, form_encode({ { api::address_field, email } }));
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
    h.error[0] = '\0';
    h.watch.start();

    check(curl_multi_add_handle(m, e), "curl_multi_add_handle");
    // Every failure names the address, and the reply's HTTP status once one has come.
    const auto fail = [&](const std::string &why) {
        curl_multi_remove_handle(m, e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        throw mailbox_error(
            url + ": " + (status ? "HTTP " + std::to_string(status) + ": " : "") + why);
    };
    const outcome done = drive(m, h.watch, interrupted);
    if (done.multi != CURLM_OK)
        fail(curl_multi_strerror(done.multi));
    if (done.interrupted)
        fail("request interrupted");
    if (h.watch.silent)
        fail("nothing received for " + std::to_string(settings.limits.silence.count()) + " ms");
    if (h.too_large || done.result == CURLE_FILESIZE_EXCEEDED)
        fail("reply larger than " + std::to_string(settings.limits.max_body) + " bytes");
    if (done.result != CURLE_OK)
        fail(h.error[0] ? h.error : curl_easy_strerror(done.result));
    nlohmann::json reply;
    try {
        reply = read_reply(h.body, settings.limits.max_depth);
    } catch (const mailbox_error &bad) {
        fail(bad.what());
    }
    curl_multi_remove_handle(m, e);
    return reply;
}

struct file_download::handles
{
    std::unique_ptr<CURL, easy_cleanup> easy;
    std::unique_ptr<CURLM, multi_cleanup> multi;
    std::unique_ptr<curl_slist, slist_cleanup> headers;
    char error[CURL_ERROR_SIZE] = {};
    silence_watch watch;
    std::size_t max_file = 0;
    const keep_function *keep = nullptr;
    const progress_function *progress = nullptr;
    std::size_t received = 0;
    long status = 0; // of the reply whose body is coming, once a piece of it has come
    bool not_ok = false; // a body came with a status other than 200
    bool too_large = false;
    bool refused = false;

    void start(const keep_function &k, const progress_function &p)
    {
        keep = &k;
        progress = &p;
        received = 0;
        status = 0;
        not_ok = too_large = refused = false;
        error[0] = '\0';
        watch.start();
    }

    static size_t write(char *data, size_t size, size_t count, void *self)
    {
        auto *h = static_cast<handles *>(self);
        const size_t bytes = size * count;
        if (h->status == 0)
            curl_easy_getinfo(h->easy.get(), CURLINFO_RESPONSE_CODE, &h->status);
        if (h->status != 200) { // no byte of another reply reaches the file
            h->not_ok = true;
            return 0;
        }
        if (h->received + bytes > h->max_file) {
            h->too_large = true;
            return 0;
        }
        if (!*h->keep || !(*h->keep)(data, bytes)) {
            h->refused = true;
            return 0;
        }
        h->received += bytes;
        return bytes;
    }

    static int transferred(
        void *self, curl_off_t total, curl_off_t body_bytes, curl_off_t, curl_off_t)
    {
        auto *h = static_cast<handles *>(self);
        if (h->watch.ends(h->easy.get(), body_bytes))
            return 1;
        if (*h->progress)
            (*h->progress)(static_cast<std::int64_t>(h->received),
                h->status == 200 ? static_cast<std::int64_t>(total) : 0);
        return 0;
    }
};

file_download::file_download(
    service_settings s, std::vector<std::string> headers, std::shared_ptr<cookie_jar> j)
    : settings(std::move(s)), header_lines(std::move(headers)), jar(std::move(j)),
      curl(std::make_unique<handles>())
{
    ready_curl();
    curl->easy.reset(curl_easy_init());
    curl->multi.reset(curl_multi_init());
    if (!curl->easy || !curl->multi)
        throw mailbox_error("cannot create the HTTP client");
    curl->headers.reset(header_list(header_lines));
    curl->max_file = settings.limits.max_file;
    curl->watch.limit = settings.limits.silence;

    CURL *e = curl->easy.get();
    set_common(
        e, settings, settings.limits.file_total, curl->headers.get(), jar.get(), curl->error);
    // The bytes as the service sends them: no encoding is asked for, so none is undone.
    check(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L), "method");
    check(curl_easy_setopt(
              e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.limits.max_file)),
        "size limit");
    check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &handles::write), "writer");
    check(curl_easy_setopt(e, CURLOPT_WRITEDATA, curl.get()), "writer");
    check(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &handles::transferred), "progress");
    check(curl_easy_setopt(e, CURLOPT_XFERINFODATA, curl.get()), "progress");
    check(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L), "progress");
}

file_download::~file_download() = default;

void file_download::interrupt()
{
    interrupted = true;
    curl_multi_wakeup(curl->multi.get());
}

void file_download::run(
    const std::string &url, const keep_function &keep, const progress_function &progress)
{
    using cause = download_error::cause;
    if (interrupted)
        throw download_error(cause::interrupted, 0, url, "download interrupted");
    handles &h = *curl;
    CURL *e = h.easy.get();
    CURLM *m = h.multi.get();
    check(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), "address");
    h.start(keep, progress);

    check(curl_multi_add_handle(m, e), "curl_multi_add_handle");
    // Every failure names the address, and the reply's HTTP status once one has come.
    const auto fail = [&](cause why, const std::string &text) {
        curl_multi_remove_handle(m, e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        throw download_error(why, status, url, text);
    };
    const outcome done = drive(m, h.watch, interrupted);
    if (done.multi != CURLM_OK)
        fail(cause::transport, curl_multi_strerror(done.multi));
    if (done.interrupted)
        fail(cause::interrupted, "download interrupted");
    if (h.watch.silent)
        fail(cause::silent,
            "nothing received for " + std::to_string(settings.limits.silence.count()) + " ms");
    if (h.too_large || done.result == CURLE_FILESIZE_EXCEEDED)
        fail(cause::too_large,
            "file larger than " + std::to_string(settings.limits.max_file) + " bytes");
    if (h.refused)
        fail(cause::refused, "the file took no more");
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (h.not_ok || (done.result == CURLE_OK && status != 200))
        fail(cause::status, "not a file");
    if (done.result != CURLE_OK) {
        curl_multi_remove_handle(m, e);
        throw download_error(cause::transport, status, url,
            h.error[0] ? h.error : curl_easy_strerror(done.result), transport_phrase(done.result));
    }
    curl_multi_remove_handle(m, e);
}
