// The service's event loops: one io_context for each thread, as a server runs one event loop per
// worker, because threads that share one io_context wait on its one queue's lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

class event_loops
{
public:
    explicit event_loops(unsigned threads);

    // The loop of the listeners, the signals and the service's start and stop.
    boost::asio::io_context &first() { return *loops.front(); }
    // The loop for the next connection, in turn.
    boost::asio::io_context &next();
    unsigned size() const { return static_cast<unsigned>(loops.size()); }
    std::vector<boost::asio::io_context *> all() const;
    // The loop whose thread this is; none on another thread.
    boost::asio::io_context *here() const;

    // Runs every loop on a thread of its own (the first on this one) until stop().
    void run();
    // From any thread.
    void stop();

private:
    using guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<guard> busy; // a loop without connections waits instead of returning
    std::atomic<unsigned> turn { 0 };
};
