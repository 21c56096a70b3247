// One queue for all workers under one lock: a job is a whole mail, so the lock is taken rarely.
#include "net/worker_threads.h"

#include "base/log.h"

#include <boost/asio/post.hpp>

#include <exception>

worker_threads::worker_threads(unsigned count)
{
    for (unsigned i = 0; i < std::max(1u, count); ++i)
        threads.emplace_back([this] { serve(); });
}

worker_threads::~worker_threads()
{
    std::deque<task> dropped; // let go on this thread, after the workers have ended
    {
        const std::lock_guard<std::mutex> hold(lock);
        open = false;
        dropped.swap(waiting);
        ready.notify_all();
    }
    for (std::thread &t : threads)
        t.join();
}

void worker_threads::push(task t)
{
    const std::lock_guard<std::mutex> hold(lock);
    waiting.push_back(std::move(t));
    ready.notify_one();
}

// A job that always throws comes as often as mails do: its lines are kept to a rate.
void worker_threads::log_failure(const char *what)
{
    if (const std::optional<std::size_t> held = failures.admit({}, 10))
        log_event(std::string("a worker's job failed: ") + what
            + (*held ? "; " + std::to_string(*held) + " lines before it not logged" : ""));
}

void worker_threads::serve()
{
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
        ready.wait(hold, [&] { return !open || !waiting.empty(); });
        if (!open)
            return;
        task t = std::move(waiting.front());
        waiting.pop_front();
        hold.unlock();
        // A job that throws (memory, a library's error) costs its own result, not the process.
        try {
            t.work();
        } catch (const std::exception &e) {
            log_failure(e.what());
        } catch (...) {
            log_failure("an unknown exception");
        }
        t.work = nullptr; // what the job held goes here, on this thread
        // The loop outlives this object, which waits for this thread: `then` always reaches it.
        boost::asio::post(*t.home, std::move(t.then));
        hold.lock();
    }
}
