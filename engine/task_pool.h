// A fixed set of worker threads for fork-join work over index ranges and for background jobs.
// Results go into slots the caller owns, so a pooled run gives exactly what an inline run gives.
//
//   engine::TaskPool& pool = engine::TaskPool::shared();
//   pool.parallel_for(rows, 8, [&](size_t begin, size_t end) { fill(rows[begin..end)); });
//   auto job = pool.submit([slot] { slot->value = make(); });  // later: if (job->done()) ...
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace veltrock::engine {

// One job handed to TaskPool::submit. Shared between the submitter and the worker that runs it;
// the job's own results live wherever its task writes them.
class BackgroundJob {
  public:
    explicit BackgroundJob(std::function<void()> task) : task_(std::move(task)) {}
    BackgroundJob(const BackgroundJob&) = delete;
    BackgroundJob& operator=(const BackgroundJob&) = delete;

    // True once the task has returned or thrown; what it wrote is then visible to the caller.
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Blocks until done, running the task on this thread when no worker has started it yet;
    // rethrows what the task threw.
    void wait();

  private:
    friend class TaskPool;
    // Runs the task unless another thread already took it; true when this call ran it.
    bool run_if_unclaimed();

    std::function<void()> task_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> done_{false};
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable finished_;
};

class TaskPool {
  public:
    using RangeBody = std::function<void(std::size_t begin, std::size_t end)>;

    // 0 workers: every parallel_for runs inline on the calling thread.
    explicit TaskPool(std::size_t workers);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Hardware threads − 1, at least 1.
    static std::size_t default_workers();
    // The process's pool of default_workers() threads, started on first use.
    static TaskPool& shared();

    std::size_t workers() const { return threads_.size(); }

    // Runs body over [0, count) in pieces of at most `grain` indices (0 counts as 1) and returns
    // once every piece is done; the calling thread takes pieces too. The first exception a
    // piece throws is rethrown here after the rest have finished.
    void parallel_for(std::size_t count, std::size_t grain, const RangeBody& body);

    // Queues `task` for the next free worker, after any fork-join work; with 0 workers it runs
    // here before submit returns. Every submitted job runs before the pool's workers stop, so
    // destroying the pool joins them.
    std::shared_ptr<BackgroundJob> submit(std::function<void()> task);

  private:
    struct Job;
    void work();
    static void run_pieces(Job& job, std::size_t& ran, std::exception_ptr& error);
    void release(Job& job, std::size_t ran, const std::exception_ptr& error);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    std::deque<std::shared_ptr<BackgroundJob>> background_;
    bool stopping_ = false;
};

}  // namespace veltrock::engine
