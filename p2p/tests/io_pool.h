// A run time with worker threads of its own, for tests and benchmarks: the network thread's shape.
// Each worker may first run a set-up (entering a network namespace, say).
#pragma once

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace veltrock::p2p::test {

class IoPool {
  public:
    explicit IoPool(int threads = 2, const std::function<void()>& set_up = {})
        : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, set_up] {
                if (set_up) set_up();
                io.run();
            });
    }
    ~IoPool() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    // CPU time its worker threads have used so far, in seconds.
    double cpu_seconds() {
        double total = 0;
        for (auto& t : threads_) {
            clockid_t clock{};
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 &&
                clock_gettime(clock, &ts) == 0)
                total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        }
        return total;
    }

    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace veltrock::p2p::test
