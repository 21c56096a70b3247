// Threads for work that would hold an event loop too long (reading a mail): each job runs on one
// of them, and what it made is handed to a function that runs on the loop it came from.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class worker_threads
{
public:
    // One worker for each of `homes`, the loops that hand it jobs. A stop waits up to `patience`
    // for the jobs under way.
    worker_threads(
        const std::vector<boost::asio::io_context *> &homes, std::chrono::milliseconds patience);
    // Jobs not begun are dropped here, with what they would have handed their results to; jobs
    // under way are waited for up to the patience, then left to end on their own thread, which
    // drops what they made: they hold nothing of this object's or of the loops'.
    ~worker_threads();
    worker_threads(const worker_threads &) = delete;
    worker_threads &operator=(const worker_threads &) = delete;

    // `work` runs on a worker thread, that of `home` unless it is busy and another is idle, and
    // `then` on `home` with its result, or with none when it threw. `work` may outlive this
    // object, so it must hold only what it owns (the bytes to read, limits by value); `then` is
    // never run nor destroyed on a worker, so that what it holds (a connection, its loop's
    // objects) stays on the loops' side. `home` must outlive this object; a home not among those
    // given shares the first one's worker.
    template<typename Result>
    void run(boost::asio::io_context &home, std::function<Result()> work,
        std::function<void(std::optional<Result>)> then)
    {
        auto made = std::make_shared<std::optional<Result>>();
        push(
            home, [made, work = std::move(work)] { made->emplace(work()); },
            [made, then = std::move(then)] { then(std::move(*made)); });
    }

private:
    void push(
        boost::asio::io_context &home, std::function<void()> work, std::function<void()> then);

    struct state;
    const std::shared_ptr<state> shared; // each worker holds it: it may outlive this object
    const std::chrono::milliseconds patience;
};
