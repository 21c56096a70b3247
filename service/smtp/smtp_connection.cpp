// Each SMTP connection reads into one buffer and answers every complete line in order, pipelined
// ones included, writing the replies that have gathered in one write before reading again.
#include "smtp/smtp_connection.h"

#include "base/metrics.h"
#include "net/tls_socket.h"
#include "smtp/smtp_input.h"
#include "smtp/smtp_replies.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;

namespace {
constexpr std::size_t command_read_size = 2048, data_read_size = 64 * 1024;

// The buffers that messages are read into, kept on each loop's thread for the next message when
// one ends, so that a mail allocates no buffer (nor touches fresh pages) of its own; a few at
// most, so that a burst of messages leaves little behind.
constexpr std::size_t spare_data_buffers_kept = 8;
thread_local std::vector<std::unique_ptr<char[]>> spare_data_buffers;

struct keep_spare
{
    void operator()(char *buffer) const
    {
        if (spare_data_buffers.size() < spare_data_buffers_kept)
            spare_data_buffers.emplace_back(buffer);
        else
            delete[] buffer;
    }
};
using data_buffer = std::unique_ptr<char[], keep_spare>;

data_buffer spare_or_new_data_buffer()
{
    if (spare_data_buffers.empty())
        return data_buffer(new char[data_read_size]); // not zeroed: the read fills what is used
    data_buffer buffer(spare_data_buffers.back().release());
    spare_data_buffers.pop_back();
    return buffer;
}

class smtp_connection final : public connection
{
public:
    smtp_connection(tcp::socket socket, intake &mails, std::shared_ptr<ssl::context> context,
        const smtp_connection_limits &limits, receiving_budget receiving, client_info client)
        : connection(std::move(socket)), context(std::move(context)), limits(limits), mails(mails),
          conversation(mails, limits.conversation, true, std::move(client)),
          message_hold(std::move(receiving))
    {
    }

private:
    void begin() override
    {
        metrics::add(metrics::smtp_sessions);
        out = conversation.greeting();
        line_deadline = clock_type::now() + limits.command;
        flush();
    }

    void refuse(connections::admission why) override
    {
        if (why != connections::admission::stopping)
            metrics::add(why == connections::admission::too_many_from_address
                    ? metrics::smtp_refused_address_sessions
                    : why == connections::admission::too_many_from_network
                    ? metrics::smtp_refused_network_sessions
                    : metrics::smtp_refused_sessions);
        out = (why == connections::admission::too_many_from_address
                ? smtp_replies::too_many_from_address
                : why == connections::admission::too_many_from_network
                ? smtp_replies::too_many_from_network
                : smtp_replies::too_many_connections)
                  .line();
        closing = true;
        line_deadline = clock_type::now() + limits.command;
        flush();
    }

    template<typename Buffers, typename Handler> void read_some(const Buffers &b, Handler &&h)
    {
        if (tls)
            tls->async_read_some(b, std::forward<Handler>(h));
        else
            socket.async_read_some(b, std::forward<Handler>(h));
    }

    template<typename Handler> void write_out(Handler &&h)
    {
        if (tls)
            asio::async_write(*tls, asio::buffer(out), std::forward<Handler>(h));
        else
            asio::async_write(socket, asio::buffer(out), std::forward<Handler>(h));
    }

    clock_type::time_point deadline() const
    {
        if (!input.in_message())
            return line_deadline;
        return data_start + limits.data
            + std::chrono::seconds(data_received / std::max<std::size_t>(1, limits.data_rate));
    }

    void read()
    {
        if (stopping) {
            out = smtp_replies::shutting_down.line();
            closing = true;
            return flush();
        }
        // Small reads while commands come, so that a conversation between messages holds little;
        // a message's buffer goes back to the loop's spares when the message has been read.
        if (!input.in_message())
            data_chunk.reset();
        else if (!data_chunk)
            data_chunk = spare_or_new_data_buffer();
        if (!command_chunk)
            command_chunk.reset(new char[command_read_size]); // not zeroed, as above
        arm(deadline());
        read_some(chunk(), [self = self<smtp_connection>()](error_code e, std::size_t n) {
            self->input.bytes().append(static_cast<const char *>(self->chunk().data()), n);
            e = self->stage_error(e);
            if (e == asio::error::timed_out) {
                self->out = smtp_replies::timed_out.line();
                self->closing = true;
                return self->flush();
            }
            if (e == asio::error::operation_aborted && self->stopping)
                return self->read();
            if (e)
                return;
            self->data_received += self->input.in_message() ? n : 0;
            self->process();
        });
    }

    // Messages count against one budget of all conversations from their first byte until the
    // store has answered, with what reading them takes: past it, the message under way is dropped
    // and answered 452, so that neither slow senders nor a queue of messages waiting to be read
    // can fill the memory. False when that was past the budget.
    bool hold(std::size_t more)
    {
        if (message_hold.take(more))
            return true;
        input.drop_message();
        message_hold.release();
        return false;
    }

    // Answers what the buffer holds, until it holds no whole line or the store is asked.
    void process()
    {
        processing = true;
        while (!answering && !closing && !start_tls) {
            const std::size_t had = input.message_bytes();
            smtp_input::piece piece = input.next();
            if (piece.what == smtp_input::kind::more) {
                hold(input.message_bytes() - had);
                break;
            }
            if (piece.what == smtp_input::kind::message) {
                if (piece.how == data_reader::outcome::whole
                    && !hold(more_to_take(piece.message.size()))) {
                    piece.how = data_reader::outcome::no_room;
                    piece.message = std::string();
                }
                answering = true;
                conversation.message(std::move(piece.message), piece.how, answer(true));
                continue;
            }
            answering = true;
            if (piece.what == smtp_input::kind::overlong)
                conversation.overlong_line(answer());
            else
                conversation.command(piece.line, answer());
            line_deadline = clock_type::now() + limits.command;
        }
        processing = false;
        if (!answering)
            flush();
    }

    // What a whole message of `size` bytes holds until it is answered, beyond what it holds now;
    // at most the whole budget, so that a message alone is always taken.
    std::size_t more_to_take(std::size_t size) const
    {
        const std::size_t whole = std::min(mails.held_while_taken(size), limits.receiving_bytes);
        return whole > message_hold.bytes() ? whole - message_hold.bytes() : 0;
    }

    // The answer to a command, or to a message (`ends_message`), whose hold it gives back.
    smtp_conversation::answer answer(bool ends_message = false)
    {
        return [self = self<smtp_connection>(), ends_message](smtp_conversation::reply r) {
            asio::dispatch(self->socket.get_executor(), [self, ends_message, r = std::move(r)] {
                if (ends_message)
                    self->message_hold.release();
                self->out += r.text;
                self->answering = false;
                self->closing = self->closing || r.close;
                self->start_tls = r.start_tls;
                if (self->conversation.reading_data() && !self->input.in_message()) {
                    self->input.expect_message(self->limits.conversation.max_message);
                    self->data_start = clock_type::now();
                    self->data_received = 0;
                }
                if (!self->processing) // else the loop that asked goes on
                    self->process();
            });
        };
    }

    void flush()
    {
        if (out.empty())
            return read();
        arm(clock_type::now() + limits.command);
        write_out([self = self<smtp_connection>()](error_code e, std::size_t) {
            self->out.clear();
            if (e)
                return;
            // SMTP has no body to refuse: after the last reply the client has nothing left to say.
            if (self->closing)
                return self->close(self->tls.get(), false);
            if (self->start_tls)
                return self->handshake();
            self->read();
        });
    }

    void handshake()
    {
        start_tls = false;
        input.clear();
        tls = std::make_unique<tls_socket>(socket, context);
        arm(clock_type::now() + limits.handshake);
        tls->async_handshake([self = self<smtp_connection>()](error_code e) {
            metrics::add(e ? metrics::smtp_tls_failed : metrics::smtp_tls_ok);
            if (e)
                return;
            self->conversation.tls_started();
            self->line_deadline = clock_type::now() + self->limits.command;
            self->read();
        });
    }

    std::shared_ptr<ssl::context> context;
    std::unique_ptr<tls_socket> tls;
    const smtp_connection_limits &limits;
    intake &mails;
    smtp_conversation conversation;
    smtp_input input { smtp_conversation::max_command };
    // What the socket reads into: a spare buffer of the loop's while a message comes, a small one
    // of the connection's own between messages.
    data_buffer data_chunk;
    std::unique_ptr<char[]> command_chunk;
    asio::mutable_buffer chunk() const
    {
        return data_chunk ? asio::buffer(data_chunk.get(), data_read_size)
                          : asio::buffer(command_chunk.get(), command_read_size);
    }
    std::string out;
    byte_hold message_hold; // this connection's of all connections' message bytes
    clock_type::time_point line_deadline, data_start;
    std::size_t data_received = 0;
    bool processing = false, closing = false, start_tls = false;
};
} // namespace

std::shared_ptr<connection> open_smtp_connection(connection::tcp::socket socket, intake &mails,
    std::shared_ptr<ssl::context> tls, const smtp_connection_limits &limits,
    receiving_budget receiving, client_info client)
{
    return std::make_shared<smtp_connection>(
        std::move(socket), mails, std::move(tls), limits, std::move(receiving), std::move(client));
}
