// Threads for work that would hold an event loop too long (reading a mail): each job runs on one
// of them, and what it made is handed to a function that runs on the loop it came from.
#pragma once

#include "base/log_rate.h"

#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class worker_threads
{
public:
    explicit worker_threads(unsigned count);
    // Jobs not begun are dropped here, with what they would have handed their result to; the jobs
    // under way are waited for (each is bounded), so that no worker outlives the loops or uses
    // what is destroyed after this object.
    ~worker_threads();
    worker_threads(const worker_threads &) = delete;
    worker_threads &operator=(const worker_threads &) = delete;

    // `work` runs on a worker thread, and `then` on `home` with its result, or with none when it
    // threw. `then` is never run nor destroyed on a worker, so that what it holds (a connection,
    // its loop's objects) stays on the loop's side; `home` must outlive this object.
    template<typename Result>
    void run(boost::asio::io_context &home, std::function<Result()> work,
        std::function<void(std::optional<Result>)> then)
    {
        auto made = std::make_shared<std::optional<Result>>();
        push({ &home, [made, work = std::move(work)] { made->emplace(work()); },
            [made, then = std::move(then)] { then(std::move(*made)); } });
    }

private:
    struct task
    {
        boost::asio::io_context *home;
        std::function<void()> work, then;
    };
    void push(task t);
    void serve();
    void log_failure(const char *what);

    std::mutex lock;
    std::condition_variable ready;
    std::deque<task> waiting;
    bool open = true;
    log_rate failures;
    std::vector<std::thread> threads;
};
