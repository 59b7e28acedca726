/*
 * Runs TaskPool with zero to three workers, plus the default count, and checks its two ways of
 * working. The first half covers parallel_for, which cuts an index range into pieces and returns
 * once they are finished; the caller takes pieces too. The TaskPoolBackground half covers submit,
 * whose handle can be polled with done() or waited on. Tests that need a thread to stay busy hold
 * it with an atomic flag and a bounded sleep loop, so a broken pool ends in a failed check instead
 * of a hang.
 */
#include "engine/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace veltrock::engine {
namespace {

// Every index is visited exactly once, in pieces no longer than the grain.
void expect_each_index_once(TaskPool& pool, std::size_t count, std::size_t grain) {
    // Plain ints are enough here, because two pieces that touched the same index would already
    // break the rule under test. The list of ranges is shared between pieces, so adding to it
    // takes the mutex.
    std::vector<int> visits(count, 0);
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    pool.parallel_for(count, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++visits[i];
        std::lock_guard lock(mutex);
        ranges.emplace_back(begin, end);
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i], 1) << i;
    // A grain of zero counts as one, so the 7/0 case expects seven pieces of a single index.
    const std::size_t step = grain == 0 ? 1 : grain;
    for (const auto& [begin, end] : ranges) {
        EXPECT_LT(begin, end);
        EXPECT_LE(end - begin, step);
        // Pieces start on multiples of the step and only the tail may be short: 100 indices with
        // grain 7 end in the piece from 98 to 100.
        EXPECT_EQ(begin % step, 0u);
    }
}

TEST(TaskPool, EveryIndexOnceForAnyWorkerCountAndGrain) {
    for (std::size_t workers : {0u, 1u, 3u}) {
        TaskPool pool(workers);
        EXPECT_EQ(pool.workers(), workers);
        // A count of zero must not reach the body with an empty range, since begin < end would
        // then fail. A grain above the count gives one piece, 0 to 5.
        for (auto [count, grain] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 1}, {1, 1}, {7, 0}, {100, 7}, {1000, 1}, {5, 100}}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << count << "/" << grain);
            expect_each_index_once(pool, count, grain);
        }
    }
}

TEST(TaskPool, NoWorkersRunsInlineInOrder) {
    TaskPool pool(0);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> begins;
    // No lock around begins: the body is expected on the calling thread, which the check inside it
    // confirms.
    pool.parallel_for(10, 3, [&](std::size_t begin, std::size_t) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        begins.push_back(begin);
    });
    EXPECT_EQ(begins, (std::vector<std::size_t>{0, 3, 6, 9}));
}

TEST(TaskPool, WorkersShareTheWork) {
    TaskPool pool(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> waiting{0};
    // Each of the first four pieces waits (bounded) until four are running at once.
    pool.parallel_for(4, 1, [&](std::size_t, std::size_t) {
        ++waiting;
        for (int i = 0; i < 2000 && waiting.load() < 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    // Three workers and the caller make four. With fewer threads the early pieces give up waiting
    // after 2000 rounds, and the set comes out smaller.
    EXPECT_EQ(threads.size(), 4u);
}

TEST(TaskPool, FixedSlotsGiveTheInlineResult) {
    auto fill = [](TaskPool& pool) {
        std::vector<float> out(10000);
        pool.parallel_for(out.size(), 64, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                float v = static_cast<float>(i) * 0.37f;
                // The chained rounding makes the low bits sensitive to any change in the
                // arithmetic. Each slot depends on its index alone, so the split into pieces must
                // not show, and the comparison below can be exact.
                for (int k = 0; k < 10; ++k) v = v * 1.0001f + 0.3f;
                out[i] = v;
            }
        });
        return out;
    };
    TaskPool inline_pool(0), pooled(TaskPool::default_workers());
    EXPECT_EQ(fill(inline_pool), fill(pooled));
    EXPECT_GE(TaskPool::default_workers(), 1u);
    EXPECT_EQ(TaskPool::shared().workers(), TaskPool::default_workers());
}

TEST(TaskPool, AnExceptionReachesTheCallerAfterTheOtherPieces) {
    TaskPool pool(2);
    std::atomic<int> done{0};
    EXPECT_THROW(pool.parallel_for(50, 1,
                                   [&](std::size_t begin, std::size_t) {
                                       if (begin == 10) throw std::runtime_error("piece 10");
                                       ++done;
                                   }),
                 std::runtime_error);
    // Read straight after the throw, so the exception may surface only once the other 49 pieces
    // have ended. They also hold references to done, a local of this test.
    EXPECT_EQ(done.load(), 49);
    // The pool still works afterwards.
    expect_each_index_once(pool, 100, 3);
}

TEST(TaskPool, ABodyMayForkAgain) {
    TaskPool pool(2);
    std::vector<std::atomic<int>> cells(64);
    // Eight rows compete for three threads, and each row blocks in an inner loop on the same pool.
    // A thread that waits must therefore not keep the inner pieces from running. Row 2, column 3
    // lands in cell 19.
    pool.parallel_for(8, 1, [&](std::size_t row, std::size_t) {
        pool.parallel_for(8, 1, [&](std::size_t col, std::size_t) { ++cells[row * 8 + col]; });
    });
    for (const auto& c : cells) EXPECT_EQ(c.load(), 1);
}

TEST(TaskPoolBackground, NoWorkersRunsTheJobInsideSubmit) {
    TaskPool pool(0);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    const auto job = pool.submit([&] { ran_on = std::this_thread::get_id(); });
    // There is no worker to hand the job to, so it has finished before submit returns, and the
    // later wait() has nothing left to wait for.
    EXPECT_TRUE(job->done());
    EXPECT_EQ(ran_on, caller);
    job->wait();
}

TEST(TaskPoolBackground, AJobRunsOnAWorkerAndIsPolledUntilDone) {
    TaskPool pool(2);
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    // Not atomic: it is read only after done() has returned true, so done() must also make the
    // job's writes visible to the polling thread.
    int result = 0;
    const auto job = pool.submit([&] {
        started = true;
        for (int i = 0; i < 5000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = 42;
    });
    for (int i = 0; i < 5000 && !started.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(started.load());
    EXPECT_FALSE(job->done());  // the job is held until released
    release = true;
    for (int i = 0; i < 5000 && !job->done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(job->done());
    EXPECT_EQ(result, 42);
}

TEST(TaskPoolBackground, WaitRunsAnUnstartedJobAndRethrows) {
    TaskPool pool(1);
    std::atomic<bool> release{false};
    // Keep the only worker busy so the second job stays queued.
    const auto blocker = pool.submit([&] {
        for (int i = 0; i < 5000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    const auto queued = pool.submit([&] {
        ran_on = std::this_thread::get_id();
        throw std::runtime_error("queued job");
    });
    // The blocker is still held at this point, so wait() has to run the queued job on the calling
    // thread. The exception comes out of wait(), not out of submit().
    EXPECT_THROW(queued->wait(), std::runtime_error);
    EXPECT_TRUE(queued->done());
    EXPECT_EQ(ran_on, caller);
    release = true;
    blocker->wait();
    EXPECT_TRUE(blocker->done());
}

TEST(TaskPoolBackground, DestroyingThePoolRunsEveryQueuedJob) {
    std::atomic<int> ran{0};
    std::vector<std::shared_ptr<BackgroundJob>> jobs;
    {
        // The inner scope ends the pool's life while ran and the job handles live on, so both can
        // be checked after the destructor has drained the queue.
        TaskPool pool(2);
        for (int i = 0; i < 200; ++i) jobs.push_back(pool.submit([&] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 200);
    for (const auto& job : jobs) EXPECT_TRUE(job->done());
}

TEST(TaskPoolBackground, ForkJoinWorkStillRunsBesideALongJob) {
    TaskPool pool(1);
    std::atomic<bool> release{false};
    const auto job = pool.submit([&] {
        for (int i = 0; i < 5000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The caller takes every piece itself while the worker is busy.
    expect_each_index_once(pool, 100, 3);
    release = true;
    job->wait();
}

}  // namespace
}  // namespace veltrock::engine
