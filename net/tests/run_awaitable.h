// Runs one awaitable to completion on a fresh io_context, for tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace veltrock::net::test {

// Blocks until the coroutine finishes: io.run() returns only once no work is left, so the handler
// has already filled the locals it holds by reference.
template <typename T>
T run(asio::awaitable<T> op) {
    asio::io_context io(1);
    std::exception_ptr error;
    std::optional<T> result;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        // After an exception, value is only a default-constructed T, so result stays empty and the
        // rethrow below must precede reading it.
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void run(asio::awaitable<void> op) {
    asio::io_context io(1);
    std::exception_ptr error;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace veltrock::net::test
