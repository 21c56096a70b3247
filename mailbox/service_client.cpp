// Every libcurl call of the program: the client's easy handle keeps the cookies (in a share that
// its downloads use too, when it is given one), a multi handle per client and per download keeps
// the connection, and curl_multi_poll lets another thread end a request at once.
#include "service_client.h"

#include "protocol/api_protocol.h"
#include "request_form.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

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

std::string failure_line(const std::string &url, long status, const std::string &detail)
{
    return url + ": " + (status ? "HTTP " + std::to_string(status) + ": " : "") + detail;
}

// One request at a time to the service over a connection of its own, within a size and a total
// time: the easy handle with every option that both the API's requests and the downloads set, its
// multi handle, and what ends a transfer early (the silence limit, the size, the taker's refusal,
// another thread's interrupt). The easy handle is the caller's to give the request's own options.
class transfer
{
public:
    // Takes a piece of the body; false ends the transfer.
    using take_function = file_download::keep_function;
    // How the failures name what was asked for: "request" or "download", "reply" or "file".
    struct words
    {
        const char *asked;
        const char *body;
    };
    // Why a transfer failed, what() of its error being the address and then this.
    struct failure
    {
        download_error::cause why;
        long status = 0; // the reply's, once one has come
        std::string detail;
        CURLcode code = CURLE_OK; // libcurl's, for a transport failure
    };

    transfer(const service_settings &settings, const std::vector<std::string> &header_lines,
        cookie_jar *jar, std::chrono::milliseconds total, std::size_t max_bytes, words named)
        : easy(curl_easy_init()), multi(curl_multi_init()), max_bytes(max_bytes), named(named)
    {
        if (!easy || !multi)
            throw mailbox_error("cannot create the HTTP client");
        headers.reset(header_list(header_lines));
        watch.limit = settings.limits.silence;
        CURL *e = easy.get();
        set_common(e, settings, total, headers.get(), jar, error);
        check(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes)),
            "size limit");
        check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::write), "writer");
        check(curl_easy_setopt(e, CURLOPT_WRITEDATA, this), "writer");
        check(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &transfer::transferred), "progress");
        check(curl_easy_setopt(e, CURLOPT_XFERINFODATA, this), "progress");
        check(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L), "progress");
    }

    CURL *handle() const { return easy.get(); }
    // From any thread: the transfer under way looks at its interrupt flag at once. Were the wake
    // lost, the poll would still see the flag within its second.
    void wake() const { curl_multi_wakeup(multi.get()); }

    // Gets `url`, handing the body to `take` as it comes (only a 200's when `ok_only`, any other
    // status then failing), and `progress` the bytes taken and the length declared; nothing when
    // it succeeds, else what failed. Ends at once when `interrupted` is set, before it begins too.
    std::optional<failure> run(const std::string &url, const take_function &take,
        const file_download::progress_function &progress, bool ok_only,
        const std::atomic<bool> &interrupted)
    {
        using cause = download_error::cause;
        if (interrupted)
            return failure { cause::interrupted, 0, std::string(named.asked) + " interrupted" };
        check(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), "address");
        start(take, progress, ok_only);
        check(curl_multi_add_handle(multi.get(), easy.get()), "curl_multi_add_handle");
        std::optional<failure> failed = drive(interrupted);
        check(curl_multi_remove_handle(multi.get(), easy.get()), "curl_multi_remove_handle");
        return failed;
    }

    // The reply's HTTP status, 0 while none has come (libcurl leaves it so when it knows none).
    long status() const
    {
        long code = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

private:
    void start(const take_function &t, const file_download::progress_function &p, bool ok)
    {
        take = &t;
        progress = &p;
        ok_only = ok;
        received = 0;
        body_status = 0;
        not_ok = too_large = refused = false;
        error[0] = '\0';
        watch.start();
    }

    // Drives the one transfer until it is done, the multi handle fails or `interrupted` is set,
    // then says what failed, in that order, or nothing.
    std::optional<failure> drive(const std::atomic<bool> &interrupted)
    {
        using cause = download_error::cause;
        CURLcode result = CURLE_OK;
        for (int running = 1; running;) {
            CURLMcode code = curl_multi_perform(multi.get(), &running);
            if (code == CURLM_OK && running)
                code = curl_multi_poll(multi.get(), nullptr, 0, watch.poll_time(), nullptr);
            if (code != CURLM_OK)
                return failure { cause::transport, status(), curl_multi_strerror(code) };
            if (interrupted)
                return failure { cause::interrupted, status(),
                    std::string(named.asked) + " interrupted" };
        }
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE)
                result = msg->data.result;
        return ended(result);
    }

    std::optional<failure> ended(CURLcode result) const
    {
        using cause = download_error::cause;
        if (watch.silent)
            return failure { cause::silent, status(),
                "nothing received for " + std::to_string(watch.limit.count()) + " ms" };
        if (too_large || result == CURLE_FILESIZE_EXCEEDED)
            return failure { cause::too_large, status(),
                std::string(named.body) + " larger than " + std::to_string(max_bytes) + " bytes" };
        if (refused)
            return failure { cause::refused, status(),
                std::string("the ") + named.body + " took no more" };
        if (ok_only && (not_ok || (result == CURLE_OK && status() != 200)))
            return failure { cause::status, status(), std::string("not a ") + named.body };
        if (result != CURLE_OK)
            return failure { cause::transport, status(),
                error[0] ? error : curl_easy_strerror(result), result };
        return std::nullopt;
    }

    static size_t write(char *data, size_t size, size_t count, void *self)
    {
        auto *t = static_cast<transfer *>(self);
        const size_t bytes = size * count;
        if (t->body_status == 0)
            t->body_status = t->status();
        if (t->ok_only && t->body_status != 200) { // no byte of another reply is taken
            t->not_ok = true;
            return 0;
        }
        if (t->received + bytes > t->max_bytes) {
            t->too_large = true;
            return 0;
        }
        if (!*t->take || !(*t->take)(data, bytes)) {
            t->refused = true;
            return 0;
        }
        t->received += bytes;
        return bytes;
    }

    // libcurl's transfer-progress callback, called whenever the transfer is driven; 1 ends it.
    static int transferred(
        void *self, curl_off_t total, curl_off_t body_bytes, curl_off_t, curl_off_t)
    {
        auto *t = static_cast<transfer *>(self);
        if (t->watch.ends(t->easy.get(), body_bytes))
            return 1;
        if (*t->progress)
            (*t->progress)(static_cast<std::int64_t>(t->received),
                t->body_status == 200 ? static_cast<std::int64_t>(total) : 0);
        return 0;
    }

    const std::unique_ptr<CURL, easy_cleanup> easy;
    const std::unique_ptr<CURLM, multi_cleanup> multi;
    std::unique_ptr<curl_slist, slist_cleanup> headers;
    char error[CURL_ERROR_SIZE] = {};
    silence_watch watch;
    const std::size_t max_bytes;
    const words named;
    const take_function *take = nullptr;
    const file_download::progress_function *progress = nullptr;
    bool ok_only = false;
    std::size_t received = 0;
    long body_status = 0; // of the reply whose body is coming, once a piece of it has come
    bool not_ok = false, too_large = false, refused = false;
};

service_client::service_client(
    service_settings s, std::vector<std::string> headers, std::shared_ptr<cookie_jar> jar)
    : settings(std::move(s)), header_lines(std::move(headers)), jar(std::move(jar))
{
}

// Made on the first request, on the worker's thread, so that start-up pays nothing for TLS.
transfer &service_client::set_up()
{
    if (curl)
        return *curl;
    ready_curl();
    auto made = std::make_unique<transfer>(settings, header_lines, jar.get(), settings.limits.total,
        settings.limits.max_body, transfer::words { "request", "reply" });
    // Whatever libcurl can decode is asked for; the size limit counts the decoded bytes, and a
    // declared length is refused at once.
    check(curl_easy_setopt(made->handle(), CURLOPT_ACCEPT_ENCODING, ""), "encodings");
    const std::lock_guard<std::mutex> hold(publish);
    curl = std::move(made);
    return *curl;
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
        curl->wake();
}

nlohmann::json service_client::post(const char *path, const std::string &form)
{
    const std::string url = "https://" + settings.host + path;
    transfer &t = set_up();
    CURL *e = t.handle();
    check(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size())),
        "form");
    check(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, form.c_str()), "form");
    std::string body; // decoded
    const transfer::take_function append = [&body](const char *data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    // After set_up(): an interrupt() that came before the handles were published is seen here.
    if (const auto failed = t.run(url, append, {}, false, interrupted))
        throw mailbox_error(failure_line(url, failed->status, failed->detail));
    try {
        return read_reply(body, settings.limits.max_depth);
    } catch (const mailbox_error &bad) {
        throw mailbox_error(failure_line(url, t.status(), bad.what()));
    }
}

file_download::file_download(
    service_settings s, std::vector<std::string> headers, std::shared_ptr<cookie_jar> j)
    : settings(std::move(s)), header_lines(std::move(headers)), jar(std::move(j))
{
    ready_curl();
    curl = std::make_unique<transfer>(settings, header_lines, jar.get(), settings.limits.file_total,
        settings.limits.max_file, transfer::words { "download", "file" });
    // The bytes as the service sends them: no encoding is asked for, so none is undone.
    check(curl_easy_setopt(curl->handle(), CURLOPT_HTTPGET, 1L), "method");
}

file_download::~file_download() = default;

void file_download::interrupt()
{
    interrupted = true;
    curl->wake();
}

void file_download::run(
    const std::string &url, const keep_function &keep, const progress_function &progress)
{
    const auto failed = curl->run(url, keep, progress, true, interrupted);
    if (!failed)
        return;
    const bool transport = failed->code != CURLE_OK;
    throw download_error(failed->why, failed->status, url, failed->detail,
        transport ? transport_phrase(failed->code) : std::string());
}
