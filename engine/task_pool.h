// A fixed set of worker threads for fork-join work over index ranges. Results go into slots
// the caller owns, so a pooled run gives exactly what an inline run gives.
//
//   engine::TaskPool& pool = engine::TaskPool::shared();
//   pool.parallel_for(rows, 8, [&](size_t begin, size_t end) { fill(rows[begin..end)); });
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrock::engine {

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

  private:
    struct Job;
    void work();
    static void run_pieces(Job& job, std::size_t& ran, std::exception_ptr& error);
    void release(Job& job, std::size_t ran, const std::exception_ptr& error);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;
    bool stopping_ = false;
};

}  // namespace veltrock::engine
