// The timer waits again while the deadline has moved later, and says so once it has passed.
#include "net/deadline.h"

deadline::deadline(boost::asio::ip::tcp::socket::executor_type executor, std::function<void()> e)
    : timer(executor), expired(std::move(e))
{
}

void deadline::arm(clock::time_point when)
{
    due = when;
    if (!timer_set || due < timer.expiry())
        wait_for(due);
}

void deadline::wait_for(clock::time_point when)
{
    timer_set = true;
    timer.expires_at(when);
    timer.async_wait([this, weak = owner](boost::system::error_code e) {
        const auto alive = weak.lock();
        if (e || !alive) // set again for an earlier deadline, or its owner has gone
            return;
        timer_set = false;
        if (clock::now() >= due)
            expired();
        else
            wait_for(due);
    });
}
