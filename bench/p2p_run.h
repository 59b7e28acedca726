// Runs one endpoint operation to its end from a benchmark thread, bounded in time: a benchmark
// that hangs stops the process instead.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace veltrock::bench {

constexpr std::chrono::seconds kOperationLimit{40};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    if (f.wait_for(kOperationLimit) != std::future_status::ready) {
        std::fprintf(stderr, "bench_p2p: an operation did not finish in %lld s\n",
                     static_cast<long long>(kOperationLimit.count()));
        std::abort();
    }
    return f.get();
}

}  // namespace veltrock::bench
