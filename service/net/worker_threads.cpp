// One queue for all workers under one lock: a job is a whole mail, so the lock is taken rarely.
#include "net/worker_threads.h"

#include "base/log.h"
#include "base/log_rate.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

struct worker_threads::state
{
    struct task
    {
        std::uint64_t id;
        boost::asio::io_context *home;
        std::function<void()> work;
    };

    std::mutex lock;
    std::condition_variable ready, idle;
    std::deque<task> waiting;
    // What each job hands its result to, kept here rather than with the job, so that a stop takes
    // them all, those of jobs under way too, back to the stopping thread.
    std::unordered_map<std::uint64_t, std::function<void()>> then;
    std::uint64_t next_id = 0;
    std::size_t busy = 0;
    bool open = true;
    log_rate failures;

    void serve();
    void run(task &t);
    void log_failure(const char *what);
};

// A job that always throws comes as often as mails do: its lines are kept to a rate.
void worker_threads::state::log_failure(const char *what)
{
    if (const std::optional<std::size_t> held = failures.admit({}, 10))
        log_error(std::string("a worker's job failed: ") + what
            + (*held ? "; " + std::to_string(*held) + " lines before it not logged" : ""));
}

// A job that throws (memory, a library's error) costs its own result, not the process.
void worker_threads::state::run(task &t)
{
    try {
        t.work();
    } catch (const std::exception &e) {
        log_failure(e.what());
    } catch (...) {
        log_failure("an unknown exception");
    }
    t.work = nullptr; // what the job held goes here, on this thread
}

void worker_threads::state::serve()
{
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
        ready.wait(hold, [&] { return !open || !waiting.empty(); });
        if (!open)
            return;
        task t = std::move(waiting.front());
        waiting.pop_front();
        ++busy;
        hold.unlock();
        run(t);
        hold.lock();
        --busy;
        idle.notify_all();
        // While open, the loops are there: a stop closes this before they go.
        if (const auto found = then.find(t.id); open && found != then.end()) {
            boost::asio::post(*t.home, std::move(found->second));
            then.erase(found);
        }
    }
}

worker_threads::worker_threads(unsigned count, std::chrono::milliseconds patience)
    : shared(std::make_shared<state>()), patience(patience)
{
    for (unsigned i = 0; i < std::max(1u, count); ++i)
        std::thread([s = shared] { s->serve(); }).detach();
}

worker_threads::~worker_threads()
{
    std::deque<state::task> dropped; // let go on this thread, after the lock
    std::unordered_map<std::uint64_t, std::function<void()>> unanswered;
    std::unique_lock<std::mutex> hold(shared->lock);
    dropped.swap(shared->waiting);
    shared->idle.wait_for(hold, patience, [&] { return shared->busy == 0; });
    shared->open = false;
    unanswered.swap(shared->then);
    shared->ready.notify_all();
}

void worker_threads::push(
    boost::asio::io_context &home, std::function<void()> work, std::function<void()> then)
{
    const std::lock_guard<std::mutex> hold(shared->lock);
    const std::uint64_t id = shared->next_id++;
    shared->then.emplace(id, std::move(then));
    shared->waiting.push_back({ id, &home, std::move(work) });
    shared->ready.notify_one();
}
