// The service's HTTP API as a protocol: a request in, a reply out; no sockets here.
#pragma once

#include "http/fetch_reply.h"
#include "http/replies_in_flight.h"
#include "http/session_tokens.h"
#include "mail/reply_budget.h"
#include "store/mail_store.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct api_request
{
    std::string_view method, target, body, cookies; // cookies: the Cookie header's value
    client_info client;
    // The last token this connection proved, kept by the caller: a client polls with one
    // cookie on one connection, which then costs one MAC rather than one per request.
    std::string *proven = nullptr;
    // What the client's replies in flight count against, kept by the caller until the request is
    // answered; none: the budget's alone.
    const replies_in_flight::share *share = nullptr;
};

struct api_reply
{
    int status = 200;
    // JSON, in pieces that are shared: the service's own texts are made once, a fetch reply is
    // sent from its stored mails, and it is counted among the replies in flight for as long as a
    // connection holds it.
    reply_pieces body;
    std::string set_cookie; // a Set-Cookie value, or empty
    const char *content_type = nullptr; // JSON's when none
    std::string fields {}; // more header fields, each "Name: value\r\n"
};

class mail_api
{
public:
    // `key` signs the session tokens (session_tokens.h). A download is `download_bytes` at most,
    // what one mail keeps of its attachments. Replies made and not yet sent hold `replying_bytes`
    // at most, all together, and those of one client address, or of one network,
    // `client_replying_bytes` (0: no share).
    mail_api(mail_store &store, const std::string &key, reply_limits limits,
        std::size_t download_bytes, std::size_t replying_bytes,
        std::size_t client_replying_bytes = 0);

    // Answers through `done`, at once or later on another thread.
    void handle(const api_request &request, std::function<void(api_reply)> done);
    // Whether the request is a fetch that would find no room among the replies in flight now;
    // one asked anyway while there is none is answered as unavailable.
    bool waits_for_room(const api_request &request) const;
    // The share that a client's replies count against, found once for its connection.
    replies_in_flight::share share_of(const client_info &client)
    {
        return replying.share_of(client);
    }

private:
    // The client's session, or a new one that the reply's cookie hands to it.
    std::string session_of(const api_request &request, api_reply &reply) const;
    void apply(const api_request &request, std::function<void(api_reply)> done);
    void fetch(const api_request &request, std::function<void(api_reply)> done);
    void attachment(const api_request &request, std::function<void(api_reply)> done);

    mail_store &store;
    session_tokens sessions;
    const reply_limits limits;
    const std::size_t download_bytes;
    replies_in_flight replying;
};
