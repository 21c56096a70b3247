// Each SMTP session reads into one buffer and answers every complete line in order, pipelined
// ones included, writing the replies that have gathered in one write before reading again.
#include "smtp/smtp_front.h"

#include "base/log.h"
#include "net/tls.h"
#include "net/tls_socket.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <optional>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;

namespace {
constexpr std::size_t command_read_size = 2048, data_read_size = 64 * 1024;

class smtp_connection : public std::enable_shared_from_this<smtp_connection>
{
public:
    smtp_connection(listener::tcp::socket socket, mail_store &store,
        std::shared_ptr<ssl::context> context, const smtp_front_limits &limits,
        std::shared_ptr<std::atomic<std::size_t>> receiving)
        : tcp(std::move(socket)), timer(tcp.get_executor()), context(std::move(context)),
          limits(limits), session(store, limits.session, true), receiving(std::move(receiving))
    {
    }
    ~smtp_connection() { hold_none(); }

    listener::tcp::socket::executor_type executor() { return tcp.get_executor(); }

    void run(connections::admission admission, connections::ticket admitted)
    {
        ticket = std::move(admitted);
        switch (admission) {
        case connections::admission::admitted:
            out = session.greeting();
            break;
        case connections::admission::too_many_from_address:
            out = "421 4.7.0 Too many connections from your address, try again later\r\n";
            closing = true;
            break;
        default:
            out = "421 4.3.2 Too many connections, try again later\r\n";
            closing = true;
        }
        line_deadline = clock_type::now() + limits.command;
        flush();
    }

    // From any thread.
    void stop()
    {
        asio::dispatch(tcp.get_executor(), [self = shared_from_this()] {
            self->stopping = true;
            error_code ignored;
            if (!self->waiting)
                self->tcp.cancel(ignored);
        });
    }

private:
    template<typename Buffers, typename Handler> void read_some(const Buffers &b, Handler &&h)
    {
        if (tls)
            tls->async_read_some(b, std::forward<Handler>(h));
        else
            tcp.async_read_some(b, std::forward<Handler>(h));
    }

    template<typename Handler> void write_out(Handler &&h)
    {
        if (tls)
            asio::async_write(*tls, asio::buffer(out), std::forward<Handler>(h));
        else
            asio::async_write(tcp, asio::buffer(out), std::forward<Handler>(h));
    }

    clock_type::time_point deadline() const
    {
        if (!data)
            return line_deadline;
        return data_start + limits.data
            + std::chrono::seconds(data_received / std::max<std::size_t>(1, limits.data_rate));
    }

    void read()
    {
        if (stopping) {
            out = "421 4.3.2 Service shutting down\r\n";
            closing = true;
            return flush();
        }
        // Small reads while commands come, so that an idle session holds little.
        const std::size_t had = in.size(), size = data ? data_read_size : command_read_size;
        in.resize(had + size);
        arm(deadline());
        read_some(asio::buffer(&in[had], size),
            [self = shared_from_this(), had](error_code e, std::size_t n) {
                self->timer.cancel();
                self->in.resize(had + n);
                if (self->timed_out) {
                    self->timed_out = false;
                    self->out = "421 4.4.2 Timeout, closing\r\n";
                    self->closing = true;
                    return self->flush();
                }
                if (e == asio::error::operation_aborted && self->stopping)
                    return self->read();
                if (e)
                    return;
                self->data_received += data_bytes(self->data, n);
                self->process();
            });
    }

    static std::size_t data_bytes(const std::optional<data_reader> &data, std::size_t n)
    {
        return data ? n : 0;
    }

    // Messages being received count against one budget of all sessions: past it, the message
    // under way is dropped and answered 452, so that slow senders cannot fill the memory.
    void hold(std::size_t more)
    {
        held += more;
        if (*receiving += more; *receiving <= limits.receiving_bytes || !data)
            return;
        data->drop();
        hold_none();
    }

    void hold_none()
    {
        *receiving -= held;
        held = 0;
    }

    // Answers what the buffer holds, until it holds no whole line or the store is asked.
    void process()
    {
        processing = true;
        while (!waiting && !closing && !start_tls) {
            if (data) {
                const std::size_t had = data->size();
                in.erase(0, data->feed(in));
                hold(data->size() - had);
                if (!data->done())
                    break;
                const auto how = data->result();
                std::string message = data->take();
                data.reset();
                hold_none();
                waiting = true;
                session.message(std::move(message), how, answer());
                continue;
            }
            const std::size_t end = in.find('\n');
            if (end == std::string::npos) {
                if (in.size() >= smtp_conversation::max_command) { // dropped up to its end
                    overlong = true;
                    in.clear();
                }
                break;
            }
            std::string_view line(in.data(), end);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            const bool too_long = overlong || end + 1 > smtp_conversation::max_command;
            overlong = false;
            if (too_long) {
                out += "500 5.5.2 Line too long\r\n";
            } else {
                waiting = true;
                session.command(line, answer());
            }
            in.erase(0, end + 1);
            line_deadline = clock_type::now() + limits.command;
        }
        processing = false;
        if (!waiting)
            flush();
    }

    smtp_conversation::answer answer()
    {
        return [self = shared_from_this()](smtp_conversation::reply r) {
            asio::dispatch(self->tcp.get_executor(), [self, r = std::move(r)] {
                self->out += r.text;
                self->waiting = false;
                self->closing = self->closing || r.close;
                self->start_tls = r.start_tls;
                if (self->session.reading_data() && !self->data) {
                    self->data.emplace(self->limits.session.max_message);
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
        write_out([self = shared_from_this()](error_code e, std::size_t) {
            self->timer.cancel();
            self->out.clear();
            if (e)
                return;
            if (self->closing)
                return self->close();
            if (self->start_tls)
                return self->handshake();
            self->read();
        });
    }

    void handshake()
    {
        start_tls = false;
        in.clear(); // what came before the handshake is not trusted after it (RFC 3207)
        tls = std::make_unique<tls_socket>(tcp, context);
        arm(clock_type::now() + limits.handshake);
        tls->async_handshake([self = shared_from_this()](error_code e) {
            self->timer.cancel();
            if (e)
                return;
            self->session.tls_started();
            self->line_deadline = clock_type::now() + self->limits.command;
            self->read();
        });
    }

    // On expiry the socket's operations end with operation_aborted and `timed_out` says why.
    void arm(clock_type::time_point deadline)
    {
        timer.expires_at(deadline);
        // Weak: a deadline keeps no session alive once its work has ended.
        timer.async_wait([weak = weak_from_this()](error_code e) {
            const auto self = weak.lock();
            if (e || !self)
                return;
            self->timed_out = true;
            error_code ignored;
            self->tcp.cancel(ignored);
        });
    }

    void close()
    {
        if (tls) {
            arm(clock_type::now() + std::chrono::seconds(1));
            return tls->async_shutdown([self = shared_from_this()](error_code) {
                self->timer.cancel();
                error_code ignored;
                self->tcp.close(ignored);
            });
        }
        error_code ignored;
        tcp.shutdown(listener::tcp::socket::shutdown_send, ignored);
        tcp.close(ignored);
    }

    listener::tcp::socket tcp;
    boost::asio::steady_timer timer; // the deadline of what the session waits for
    std::shared_ptr<ssl::context> context;
    std::unique_ptr<tls_socket> tls;
    const smtp_front_limits &limits;
    smtp_conversation session;
    connections::ticket ticket;
    std::string in, out;
    std::optional<data_reader> data;
    std::shared_ptr<std::atomic<std::size_t>> receiving; // bytes of all sessions' messages
    std::size_t held = 0; // of them, this session's
    clock_type::time_point line_deadline, data_start;
    std::size_t data_received = 0;
    bool waiting = false, processing = false, closing = false, start_tls = false;
    bool overlong = false, stopping = false, timed_out = false;
};
} // namespace

smtp_front::smtp_front(event_loops &loops, const std::string &host, int port, bool reuse_port,
    mail_store &s, tls_config &t, smtp_front_limits l, const own_networks &o, connections &c)
    : store(s), tls(t), limits(l), own(o), admitted(c),
      listening(loops, host, port, reuse_port,
          [this](listener::tcp::socket socket) { accepted(std::move(socket)); })
{
}

void smtp_front::stop()
{
    listening.stop();
    admitted.stop_all();
}

void smtp_front::accepted(listener::tcp::socket socket)
{
    client_info client;
    if (!own.client_of(socket, client))
        return;
    admitted.start(std::make_shared<smtp_connection>(
                       std::move(socket), store, tls.current(), limits, receiving),
        client.address, client.own);
}
