// A lane for each loop: its queue, its worker and the results due back to it, under a lock that
// only the loop, its worker and now and then an idle worker of another loop take, so that no lock
// or line is written by all loops for every job. A loop's results waiting for it go in one post.
#include "net/worker_threads.h"

#include "base/log.h"
#include "base/log_rate.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {
struct task
{
    std::uint64_t id;
    std::function<void()> work;
};

// One cache line or more each: a lane is written by its own loop and worker.
struct alignas(64) lane
{
    explicit lane(boost::asio::io_context *home) : home(home) { }

    boost::asio::io_context *const home;
    std::mutex lock;
    std::condition_variable ready, idle;
    std::deque<task> waiting;
    // What each job hands its result to, kept here rather than with the job, so that a stop takes
    // them all, those of jobs under way too, back to the stopping thread.
    std::unordered_map<std::uint64_t, std::function<void()>> then;
    std::vector<std::function<void()>> answered; // due on the home loop, in one post
    bool answering = false; // that post is made and has not run yet
    std::uint64_t next_id = 0;
    std::size_t busy = 0; // this lane's jobs under way, on any worker
    bool open = true;
    bool look_elsewhere = false; // its worker is woken for another lane's job
    // Read by other lanes' workers without the lock: whether there is a job to take, and whether
    // this lane's worker sleeps and could take another's.
    std::atomic<std::size_t> queued { 0 };
    std::atomic<bool> asleep { false };
};
} // namespace

struct worker_threads::state : std::enable_shared_from_this<state>
{
    std::vector<std::unique_ptr<lane>> lanes;
    log_rate failures;

    lane &of(boost::asio::io_context &home);
    void serve(lane &own);
    bool take(lane &own, task &t, lane *&from);
    bool take_from(lane &other, task &t);
    bool others_queued(const lane &own) const;
    void wake_one_asleep(const lane &busy_one);
    void finish(lane &from, std::uint64_t id);
    void answer(lane &home);
    void run(task &t);
    void log_failure(const char *what);
};

lane &worker_threads::state::of(boost::asio::io_context &home)
{
    for (const std::unique_ptr<lane> &l : lanes)
        if (l->home == &home)
            return *l;
    return *lanes.front();
}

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

// Under other.lock.
bool worker_threads::state::take_from(lane &other, task &t)
{
    if (!other.open || other.waiting.empty())
        return false;
    t = std::move(other.waiting.front());
    other.waiting.pop_front();
    other.queued.fetch_sub(1);
    ++other.busy;
    return true;
}

bool worker_threads::state::others_queued(const lane &own) const
{
    return std::any_of(lanes.begin(), lanes.end(),
        [&](const std::unique_ptr<lane> &l) { return l.get() != &own && l->queued.load() > 0; });
}

// The next job for own's worker: its own lane's first, else another's, else it sleeps until one
// comes. False once own is closed.
bool worker_threads::state::take(lane &own, task &t, lane *&from)
{
    while (true) {
        {
            const std::lock_guard<std::mutex> hold(own.lock);
            if (!own.open)
                return false;
            if (take_from(own, t))
                return from = &own, true;
        }
        for (const std::unique_ptr<lane> &other : lanes) {
            if (other.get() == &own || other->queued.load(std::memory_order_relaxed) == 0)
                continue;
            const std::lock_guard<std::mutex> hold(other->lock);
            if (take_from(*other, t))
                return from = other.get(), true;
        }
        std::unique_lock<std::mutex> hold(own.lock);
        // Asleep before the others' queues are looked at again: a push after this look sees it.
        own.asleep.store(true);
        if (own.waiting.empty() && own.open && !others_queued(own))
            own.ready.wait(
                hold, [&] { return !own.open || !own.waiting.empty() || own.look_elsewhere; });
        own.asleep.store(false);
        own.look_elsewhere = false;
    }
}

// A job waits in busy_one's lane while its worker works: a sleeping worker of another lane takes
// it rather than let it wait.
void worker_threads::state::wake_one_asleep(const lane &busy_one)
{
    for (const std::unique_ptr<lane> &other : lanes) {
        if (other.get() == &busy_one || !other->asleep.load())
            continue;
        {
            const std::lock_guard<std::mutex> hold(other->lock);
            other->look_elsewhere = true;
        }
        other->ready.notify_one();
        return;
    }
}

void worker_threads::state::finish(lane &from, std::uint64_t id)
{
    const std::lock_guard<std::mutex> hold(from.lock);
    if (--from.busy == 0)
        from.idle.notify_all();
    // While open, the loops are there: a stop closes this before they go.
    const auto found = from.then.find(id);
    if (!from.open || found == from.then.end())
        return;
    from.answered.push_back(std::move(found->second));
    from.then.erase(found);
    if (!std::exchange(from.answering, true))
        boost::asio::post(*from.home, [s = shared_from_this(), &from] { s->answer(from); });
}

// On the home loop: every result that came since the last post.
void worker_threads::state::answer(lane &home)
{
    std::vector<std::function<void()>> due;
    {
        const std::lock_guard<std::mutex> hold(home.lock);
        due.swap(home.answered);
        home.answering = false;
    }
    for (std::function<void()> &then : due)
        then();
}

void worker_threads::state::serve(lane &own)
{
    task t;
    lane *from = nullptr;
    while (take(own, t, from)) {
        run(t);
        finish(*from, t.id);
    }
}

worker_threads::worker_threads(
    const std::vector<boost::asio::io_context *> &homes, std::chrono::milliseconds patience)
    : shared(std::make_shared<state>()), patience(patience)
{
    for (boost::asio::io_context *home : homes)
        shared->lanes.push_back(std::make_unique<lane>(home));
    for (const std::unique_ptr<lane> &l : shared->lanes)
        std::thread([s = shared, own = l.get()] { s->serve(*own); }).detach();
}

worker_threads::~worker_threads()
{
    // Let go on this thread, after the locks.
    std::vector<std::deque<task>> dropped(shared->lanes.size());
    std::vector<std::unordered_map<std::uint64_t, std::function<void()>>> unanswered(
        shared->lanes.size());
    std::vector<std::vector<std::function<void()>>> undelivered(shared->lanes.size());
    for (std::size_t i = 0; i < shared->lanes.size(); ++i) {
        lane &l = *shared->lanes[i];
        const std::lock_guard<std::mutex> hold(l.lock);
        dropped[i].swap(l.waiting);
        l.queued.store(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (std::size_t i = 0; i < shared->lanes.size(); ++i) {
        lane &l = *shared->lanes[i];
        std::unique_lock<std::mutex> hold(l.lock);
        l.idle.wait_until(hold, deadline, [&] { return l.busy == 0; });
        l.open = false;
        unanswered[i].swap(l.then);
        undelivered[i].swap(l.answered);
        l.ready.notify_all();
    }
}

void worker_threads::push(
    boost::asio::io_context &home, std::function<void()> work, std::function<void()> then)
{
    lane &l = shared->of(home);
    bool own_worker_asleep = false;
    {
        const std::lock_guard<std::mutex> hold(l.lock);
        const std::uint64_t id = l.next_id++;
        l.then.emplace(id, std::move(then));
        l.waiting.push_back({ id, std::move(work) });
        l.queued.fetch_add(1);
        own_worker_asleep = l.asleep.load();
    }
    if (own_worker_asleep)
        l.ready.notify_one();
    else
        shared->wake_one_asleep(l);
}
