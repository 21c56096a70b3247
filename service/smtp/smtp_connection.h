// An SMTP connection: the conversation over a socket, with STARTTLS, limits on time and on the
// memory that messages being received may take.
//
//   refused (too many open, or   421 4.3.2 / 421 4.7.0 (from your address), then closed
//   from this address)
//   a time-out                   421 4.4.2, then closed; a command line has its time in all, a
//                                message its time plus a minimum rate
//   the service stops            an idle wait ends with 421 4.3.2; a message under way is
//                                answered first
#pragma once

#include "base/client_info.h"
#include "net/byte_budget.h"
#include "net/connection.h"
#include "smtp/smtp_conversation.h"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

struct smtp_connection_limits
{
    smtp_limits conversation;
    std::size_t conversations = 5000; // in all
    std::size_t address_conversations = 20; // from one client address outside our own networks
    std::size_t network_conversations = 100; // from one network outside them
    std::chrono::milliseconds command { std::chrono::minutes(5) }; // one command line, in all
    std::chrono::milliseconds data { std::chrono::minutes(3) }; // a message, before its rate
    std::size_t data_rate = 1024; // bytes a second at least, beyond the time above
    std::size_t receiving_bytes = 512 << 20; // messages being received, all conversations together
    std::chrono::milliseconds handshake { std::chrono::seconds(10) };
};

// The bytes of the messages that all connections are receiving, within receiving_bytes.
using receiving_budget = byte_budget;

// A connection for an accepted socket from `client`; `mails` and `limits` outlive it.
std::shared_ptr<connection> open_smtp_connection(connection::tcp::socket socket, intake &mails,
    std::shared_ptr<boost::asio::ssl::context> tls, const smtp_connection_limits &limits,
    receiving_budget receiving, client_info client);
