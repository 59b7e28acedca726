// Waiting on several operations at once inside one task.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace veltrock::net {

// Set when a race has been decided, before the winner's result is handed on. A losing branch that
// still wakes up (its operation had already completed) must check it before it acts.
struct RaceFlag {
    bool over = false;
};

namespace detail {

template <typename R>
struct RaceState {
    using Result = asio::experimental::concurrent_channel<void(std::error_code, std::exception_ptr,
                                                               std::optional<R>)>;
    RaceState(const asio::any_io_executor& ex, std::size_t n) : result(ex, n), signals(n) {}
    Result result;
    std::vector<asio::cancellation_signal> signals;
};

}  // namespace detail

// Runs the branches concurrently on the calling coroutine's executor, which must run one handler
// at a time (a strand), and completes with the result of the first branch to finish. The others
// are asked to cancel and are left to end by themselves: nobody waits for them, so a branch must
// own (by value) everything it touches. Branches should not throw; if the first one does, its
// exception is rethrown here. Cancelling the race cancels every branch and throws.
template <typename R>
asio::awaitable<R> first_of(std::shared_ptr<RaceFlag> flag,
                            std::vector<asio::awaitable<R>> branches) {
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::RaceState<R>>(ex, branches.size());
    for (std::size_t i = 0; i < branches.size(); ++i) {
        asio::co_spawn(ex, std::move(branches[i]),
                       asio::bind_cancellation_slot(
                           state->signals[i].slot(), [state](std::exception_ptr e, R value) {
                               state->result.try_send(std::error_code{}, e, std::move(value));
                           }));
    }
    std::exception_ptr error;
    std::optional<R> value;
    try {
        std::tie(error, value) = co_await state->result.async_receive(asio::use_awaitable);
    } catch (...) {
        // The race itself is cancelled: so are its branches.
        error = std::current_exception();
    }
    flag->over = true;
    for (auto& signal : state->signals) signal.emit(asio::cancellation_type::terminal);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
}

// The outcome of an operation raced against a time limit.
template <typename T>
struct Timed {
    std::optional<T> value;
    std::exception_ptr error;  // set when the operation failed first
    bool timed_out() const { return !value && !error; }
};

namespace detail {

template <typename T>
asio::awaitable<Timed<T>> timed_branch(asio::awaitable<T> op) {
    Timed<T> out;
    try {
        out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

template <typename T>
asio::awaitable<Timed<T>> timer_branch(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
    }
    co_return Timed<T>{};
}

}  // namespace detail

// Runs `op` for at most `limit`. The operation must own what it touches (see first_of): when the
// time runs out it is cancelled and left behind.
template <typename T>
asio::awaitable<Timed<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    std::vector<asio::awaitable<Timed<T>>> branches;
    branches.push_back(detail::timed_branch<T>(std::move(op)));
    branches.push_back(detail::timer_branch<T>(limit));
    auto race = std::make_shared<RaceFlag>();
    co_return co_await first_of(race, std::move(branches));
}

// Never completes (until cancelled).
inline asio::awaitable<void> wait_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace veltrock::net
