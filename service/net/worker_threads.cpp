// One queue for all workers under one lock: a job is a whole mail, so the lock is taken rarely.
#include "net/worker_threads.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct worker_threads::queue
{
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::pair<boost::asio::io_context *, job>> waiting;
    bool open = true;

    // Each worker holds the queue: it may outlive the object that made it.
    static void serve(const std::shared_ptr<queue> &q)
    {
        std::unique_lock<std::mutex> hold(q->lock);
        while (true) {
            q->ready.wait(hold, [&] { return !q->open || !q->waiting.empty(); });
            if (!q->open)
                return;
            auto [home, work] = std::move(q->waiting.front());
            q->waiting.pop_front();
            hold.unlock();
            std::function<void()> then = work();
            work = nullptr; // what the job held goes here, on this thread
            hold.lock();
            if (q->open) // else its loop may be gone
                boost::asio::post(*home, std::move(then));
            hold.unlock();
            then = nullptr; // not run: what it held goes without the lock
            hold.lock();
        }
    }
};

worker_threads::worker_threads(unsigned count) : jobs(std::make_shared<queue>())
{
    for (unsigned i = 0; i < std::max(1u, count); ++i)
        std::thread([q = jobs] { queue::serve(q); }).detach();
}

worker_threads::~worker_threads()
{
    std::deque<std::pair<boost::asio::io_context *, job>> dropped;
    const std::lock_guard<std::mutex> hold(jobs->lock);
    jobs->open = false;
    dropped.swap(jobs->waiting); // let go after the lock, as `hold` ends first
    jobs->ready.notify_all();
}

void worker_threads::run(boost::asio::io_context &home, job work)
{
    const std::lock_guard<std::mutex> hold(jobs->lock);
    jobs->waiting.emplace_back(&home, std::move(work));
    jobs->ready.notify_one();
}
