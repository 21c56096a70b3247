// The HTTPS test peer: cpp-httplib's SSLServer on a port chosen at run time.
#include "https_peer.h"

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string cert_path(const std::string &name)
{
    return std::string(LAPSEMAIL_TEST_CERTS) + "/" + name;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string gzip(const std::string &text)
{
    z_stream zs {};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (done != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    return out;
}

https_peer::https_peer(const std::string &cert)
    : server(cert_path(cert + ".pem").c_str(), cert_path(cert + ".key").c_str())
{
    SSL_CTX_set_app_data(server.ssl_context(), this);
    SSL_CTX_set_info_callback(server.ssl_context(), [](const SSL *ssl, int where, int) {
        if (where & SSL_CB_HANDSHAKE_START)
            ++static_cast<https_peer *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                  ->handshakes_begun;
    });
    server.set_tcp_nodelay(true); // else Nagle holds the body back for the delayed ACK
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(60);
    server.Post(".*", [this](const httplib::Request &q, httplib::Response &r) { answer(q, r); });
    server.Get(".*", [this](const httplib::Request &q, httplib::Response &r) { answer(q, r); });
    port = server.bind_to_any_port("127.0.0.1");
    runner = std::thread([this] { server.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen yet
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

https_peer::~https_peer()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    changed.notify_all();
    server.stop();
    runner.join();
}

void https_peer::script(const std::string &path, std::vector<scripted_reply> list)
{
    const std::lock_guard<std::mutex> hold(lock);
    replies[path] = std::move(list);
}

std::vector<recorded_request> https_peer::requests()
{
    const std::lock_guard<std::mutex> hold(lock);
    return seen;
}

bool https_peer::wait_for(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [&] { return seen.size() >= count; });
}

void https_peer::answer(const httplib::Request &request, httplib::Response &response)
{
    scripted_reply reply;
    {
        std::unique_lock<std::mutex> hold(lock);
        seen.push_back({ request.method, request.path, request.body, request.headers,
            request.remote_addr + ":" + std::to_string(request.remote_port) });
        changed.notify_all();
        auto &list = replies[request.path];
        if (!list.empty()) {
            reply = list.front();
            if (list.size() > 1)
                list.erase(list.begin());
        }
        changed.wait_for(hold, reply.delay, [&] { return stopping; });
    }
    response.status = reply.status;
    if (!reply.set_cookie.empty())
        response.set_header("Set-Cookie", reply.set_cookie);
    for (const auto &[name, value] : reply.headers)
        response.set_header(name.c_str(), value);
    if (!reply.drop && !reply.chunked && !reply.trickle) {
        response.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    const auto body = std::make_shared<std::string>(reply.body);
    const auto provide = [this, body, reply](size_t offset, httplib::DataSink &sink) {
        if (reply.drop && offset > 0)
            return false;
        if (reply.trickle && offset > 0) {
            std::unique_lock<std::mutex> hold(lock);
            if (changed.wait_for(hold, reply.trickle_every, [&] { return stopping; }))
                return false;
        }
        const size_t piece = reply.drop
            ? body->size() / 2
            : std::min<size_t>(body->size() - offset, reply.trickle ? reply.trickle : 1 << 16);
        if (piece == 0) {
            sink.done();
            return true;
        }
        return sink.write(body->data() + offset, piece);
    };
    if (reply.chunked)
        response.set_chunked_content_provider(reply.content_type.c_str(),
            [provide](size_t offset, httplib::DataSink &sink) { return provide(offset, sink); });
    else
        response.set_content_provider(body->size(), reply.content_type.c_str(),
            [provide](
                size_t offset, size_t, httplib::DataSink &sink) { return provide(offset, sink); });
}
