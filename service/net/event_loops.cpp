// A fixed pool of single-threaded loops; connections are spread over them in turn.
#include "net/event_loops.h"

#include <thread>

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

boost::asio::io_context &event_loops::next()
{
    return *loops[turn++ % loops.size()];
}

void event_loops::run()
{
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops.size(); ++i)
        others.emplace_back([this, i] { loops[i]->run(); });
    loops.front()->run();
    for (std::thread &t : others)
        t.join();
}

void event_loops::stop()
{
    for (auto &loop : loops)
        loop->stop();
}
