// A fixed pool of single-threaded loops; connections are spread over them in turn.
#include "net/event_loops.h"

#include "base/log.h"

#include <exception>
#include <string>
#include <thread>

namespace {
// A handler that throws ends only itself: what it held (its connection) is let go as the
// exception passes, and the loop goes on serving every other connection.
void serve(boost::asio::io_context &loop)
{
    while (true) {
        try {
            loop.run();
            return;
        } catch (const std::exception &e) {
            log_error(std::string("a connection ended on an error: ") + e.what());
        }
    }
}
} // namespace

std::vector<boost::asio::io_context *> event_loops::all() const
{
    std::vector<boost::asio::io_context *> out;
    for (const auto &loop : loops)
        out.push_back(loop.get());
    return out;
}

event_loops::event_loops(unsigned threads)
{
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        loops.push_back(std::make_unique<boost::asio::io_context>(1));
        busy.push_back(boost::asio::make_work_guard(*loops.back()));
    }
}

boost::asio::io_context *event_loops::here() const
{
    for (const auto &loop : loops)
        if (loop->get_executor().running_in_this_thread())
            return loop.get();
    return nullptr;
}

boost::asio::io_context &event_loops::next()
{
    return *loops[turn++ % loops.size()];
}

void event_loops::run()
{
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops.size(); ++i)
        others.emplace_back([this, i] { serve(*loops[i]); });
    serve(*loops.front());
    for (std::thread &t : others)
        t.join();
}

void event_loops::stop()
{
    for (auto &loop : loops)
        loop->stop();
}
