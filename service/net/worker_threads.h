// Threads for work that would hold an event loop too long (reading a large mail): each job runs
// on one of them, and what it hands back runs on the loop it came from.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

class worker_threads
{
public:
    explicit worker_threads(unsigned count);
    // Jobs not begun are dropped and what a job under way hands back is not run; the threads end
    // after the job they are on, and are not waited for, so that a stop never waits for one.
    ~worker_threads();
    worker_threads(const worker_threads &) = delete;
    worker_threads &operator=(const worker_threads &) = delete;

    // `job` runs on a worker thread; the function it returns is posted to `home`, which must
    // outlive this object.
    using job = std::function<std::function<void()>()>;
    void run(boost::asio::io_context &home, job work);

private:
    struct queue;
    std::shared_ptr<queue> jobs;
};
