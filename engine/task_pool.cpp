/*
 * Runs work on a fixed set of threads in two forms: ranges split into pieces that the caller helps
 * to finish, and single background tasks that can be waited for. Workers sleep on one condition
 * variable and prefer range jobs over background tasks. The pool's mutex guards both queues and
 * each range job's bookkeeping, while the pieces and tasks themselves run unlocked. Exceptions are
 * held and rethrown in the thread that waits.
 */
#include "engine/task_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace veltrock::engine {

// Lives on the stack of the parallel_for call, so no worker may touch it once that call has
// returned; users and finished enforce this.
struct TaskPool::Job {
    const RangeBody* body = nullptr;
    std::size_t count = 0;
    std::size_t grain = 1;
    std::size_t pieces = 0;
    std::atomic<std::size_t> next{0};
    // Guarded by the pool's mutex.
    std::size_t finished = 0;
    std::size_t users = 0;
    std::exception_ptr error;
    std::condition_variable done;
};

TaskPool::TaskPool(std::size_t workers) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
    {
        // Setting the flag under the mutex keeps a worker from missing it between testing its wait
        // condition and falling asleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::size_t TaskPool::default_workers() {
    const unsigned hardware = std::thread::hardware_concurrency();
    // Leaves one hardware thread for the caller: 8 give 7 workers. One worker is the minimum, also
    // when the count is unknown and reported as 0.
    return hardware > 2 ? hardware - 1 : 1;
}

TaskPool& TaskPool::shared() {
    static TaskPool pool(default_workers());
    return pool;
}

// Takes pieces until none are left, without the lock. Errors are kept for the caller.
void TaskPool::run_pieces(Job& job, std::size_t& ran, std::exception_ptr& error) {
    for (;;) {
        // The atomic add gives each piece to exactly one thread. Relaxed order suffices because
        // results are handed over through the mutex.
        const std::size_t piece = job.next.fetch_add(1, std::memory_order_relaxed);
        if (piece >= job.pieces) return;
        const std::size_t begin = piece * job.grain;
        try {
            (*job.body)(begin, std::min(begin + job.grain, job.count));
        } catch (...) {
            // A throwing piece does not stop the others; each thread keeps its first error.
            if (!error) error = std::current_exception();
        }
        ++ran;
    }
}

// Under the lock: one taker is done with the job.
void TaskPool::release(Job& job, std::size_t ran, const std::exception_ptr& error) {
    job.finished += ran;
    if (error && !job.error) job.error = error;
    // A taker stops only when no piece is left, so the first one to finish removes the job and
    // later ones no longer find it.
    const auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
    if (--job.users == 0 && job.finished == job.pieces) job.done.notify_all();
}

bool BackgroundJob::run_if_unclaimed() {
    // The exchange lets exactly one caller run the task, whether a worker or a waiting thread.
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
    try {
        task_();
    } catch (...) {
        error_ = std::current_exception();
    }
    task_ = nullptr;  // let go of what the task captured
    {
        // The store happens under the mutex so that a waiter cannot check done, miss the
        // notification and sleep forever.
        std::lock_guard lock(mutex_);
        done_.store(true, std::memory_order_release);
    }
    finished_.notify_all();
    return true;
}

void BackgroundJob::wait() {
    // A task still in the queue runs right here, so waiting does not depend on a free worker.
    if (!run_if_unclaimed()) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return done(); });
    }
    if (error_) std::rethrow_exception(error_);
}

std::shared_ptr<BackgroundJob> TaskPool::submit(std::function<void()> task) {
    auto job = std::make_shared<BackgroundJob>(std::move(task));
    // Without workers nobody would take the task from the queue, so it runs before submit returns;
    // its exception still surfaces in wait.
    if (threads_.empty()) {
        job->run_if_unclaimed();
        return job;
    }
    {
        std::lock_guard lock(mutex_);
        background_.push_back(job);
    }
    wake_.notify_one();
    return job;
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock,
                   [this] { return stopping_ || !jobs_.empty() || !background_.empty(); });
        if (jobs_.empty() && !background_.empty()) {
            const std::shared_ptr<BackgroundJob> job = std::move(background_.front());
            background_.pop_front();
            lock.unlock();
            job->run_if_unclaimed();
            lock.lock();
            continue;
        }
        // Reached with both queues empty only when stopping, so background tasks already queued
        // are run before the threads exit.
        if (jobs_.empty()) return;
        Job& job = *jobs_.front();
        // Counted before unlocking, which keeps the caller waiting and the job alive while this
        // worker uses it.
        ++job.users;
        lock.unlock();
        std::size_t ran = 0;
        std::exception_ptr error;
        run_pieces(job, ran, error);
        lock.lock();
        release(job, ran, error);
    }
}

void TaskPool::parallel_for(std::size_t count, std::size_t grain, const RangeBody& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    // Rounds up: a count of 10 with grain 4 gives 3 pieces, covering 0 to 4, 4 to 8 and 8 to 10,
    // ends excluded.
    const std::size_t pieces = (count + grain - 1) / grain;
    if (threads_.empty() || pieces == 1) {
        for (std::size_t begin = 0; begin < count; begin += grain)
            body(begin, std::min(begin + grain, count));
        return;
    }
    Job job;
    job.body = &body;
    job.count = count;
    job.grain = grain;
    job.pieces = pieces;
    // The caller counts as the first user because it takes pieces too.
    job.users = 1;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
    }
    wake_.notify_all();
    std::size_t ran = 0;
    std::exception_ptr error;
    run_pieces(job, ran, error);
    std::unique_lock lock(mutex_);
    release(job, ran, error);
    // All pieces being done is not enough: a worker that got none may still hold the job, so users
    // must reach zero as well.
    job.done.wait(lock, [&] { return job.users == 0 && job.finished == job.pieces; });
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace veltrock::engine
