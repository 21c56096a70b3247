// One deadline for whatever a connection waits for. Each stage sets its own, but the timer is set
// again only for an earlier one: a later deadline is found when the timer fires, so that most
// stages cost no timer call at all.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

class deadline
{
public:
    using clock = std::chrono::steady_clock;

    // `expired` runs on the timer's loop once the deadline has passed.
    deadline(boost::asio::ip::tcp::socket::executor_type executor, std::function<void()> expired);
    // Before the first arm: once `owner` has gone, nothing runs; a deadline keeps nothing alive
    // once its work has ended.
    void belongs_to(std::weak_ptr<void> o) { owner = std::move(o); }

    void arm(clock::time_point when);
    void arm(std::chrono::milliseconds patience) { arm(clock::now() + patience); }

private:
    void wait_for(clock::time_point when);

    boost::asio::steady_timer timer; // set for `due` or earlier
    std::weak_ptr<void> owner;
    std::function<void()> expired;
    clock::time_point due;
    bool timer_set = false;
};
