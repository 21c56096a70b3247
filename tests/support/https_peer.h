// A real HTTPS server on 127.0.0.1 for the tests: records every request, answers from a script.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The certificates made at test time (make_certs.sh --test), by name: ca, server, untrusted, ...
std::string cert_path(const std::string &name);
std::string read_text(const std::string &path);

struct scripted_reply
{
    int status = 200;
    std::string body = "{}";
    std::string set_cookie;
    std::chrono::milliseconds delay { 0 }; // before anything is sent
    bool drop = false; // send half the body, then close the connection
    bool chunked = false; // no Content-Length
    // The body in pieces of this many bytes, one every `trickle_every`; 0 for all at once.
    std::size_t trickle = 0;
    std::chrono::milliseconds trickle_every { 0 };
    // httplib compresses a bare "application/json" by itself when the client accepts it; with a
    // charset it does not, so each reply's encoding is the script's.
    std::string content_type = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers; // more header lines
};

// The text gzip-compressed, for a body sent with Content-Encoding: gzip.
std::string gzip(const std::string &text);

// A reply with this body and status, and nothing else special.
inline scripted_reply reply_with(std::string body, int status = 200)
{
    scripted_reply reply;
    reply.body = std::move(body);
    reply.status = status;
    return reply;
}

struct recorded_request
{
    std::string method, path, body;
    httplib::Headers headers;
    std::string connection; // the client's address and port: one per connection
};

class https_peer
{
public:
    explicit https_peer(const std::string &cert = "server");
    ~https_peer();

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // Replies for a path, in turn; the last one repeats.
    void script(const std::string &path, std::vector<scripted_reply> replies);
    std::vector<recorded_request> requests();
    // TLS handshakes the server has begun.
    int handshakes() const { return handshakes_begun; }
    // Waits until `count` requests have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void answer(const httplib::Request &request, httplib::Response &response);

    httplib::SSLServer server;
    int port = 0;
    std::thread runner;
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, std::vector<scripted_reply>> replies;
    std::vector<recorded_request> seen;
    std::atomic<int> handshakes_begun { 0 };
};
