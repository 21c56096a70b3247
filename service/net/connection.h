// What every connection of a front shares: its socket, its ticket among the front's connections,
// one deadline, a stop from any thread, and a close that lets the last reply arrive.
#pragma once

#include "net/connections.h"
#include "net/deadline.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>

class tls_socket;

class connection : public std::enable_shared_from_this<connection>
{
public:
    using tcp = boost::asio::ip::tcp;

    explicit connection(tcp::socket socket);
    virtual ~connection() = default;

    tcp::socket::executor_type executor() { return socket.get_executor(); }
    // On the connection's loop: an admitted one begins, a refused one says why where it can.
    void run(connections::admission admission, connections::ticket admitted);
    // From any thread: what waits for the client ends at once, work under way first finishes
    // (`answering`), and the connection then sees `stopping`.
    void stop();

protected:
    virtual void begin() = 0;
    virtual void refuse(connections::admission why) = 0;

    // The deadline of the stage under way; past it, the socket's operations end, and each
    // completion's error read through stage_error is timed_out, told apart from a stop's
    // operation_aborted.
    void arm(deadline::clock::time_point when);
    void arm(std::chrono::milliseconds patience) { arm(deadline::clock::now() + patience); }
    boost::system::error_code stage_error(boost::system::error_code e) const;
    // A close_notify when TLS is on, then with `linger` what the client still sends is read and
    // dropped for a moment: closing with unread bytes would reset the connection and could take
    // the last reply with it (a client still sending a body we refused).
    void close(tls_socket *tls, bool linger);
    template<typename T> std::shared_ptr<T> self()
    {
        return std::static_pointer_cast<T>(shared_from_this());
    }

    tcp::socket socket;
    bool answering = false; // the other side of the service has work of this connection
    bool stopping = false;

private:
    void drain();

    bool timed_out = false; // the deadline, not a stop, cancelled what the socket did

    deadline due;
    connections::ticket ticket;
};
