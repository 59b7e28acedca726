// The wait of a task for the next item of a queue (net/queue.h), as an Asio awaitable; only the
// network thread's code includes it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <system_error>

#include "net/queue.h"

namespace veltrock::net {

namespace detail {

// A bell on the waiting coroutine's executor: the receiver may be awaited from more than one run
// time and may outlive them.
class ChannelBell final : public Bell {
  public:
    explicit ChannelBell(const asio::any_io_executor& executor) : channel_(executor, 1) {}
    void ring() override { channel_.try_send(std::error_code{}, true); }
    asio::awaitable<bool> wait() { return channel_.async_receive(asio::use_awaitable); }

  private:
    asio::experimental::concurrent_channel<void(std::error_code, bool)> channel_;
};

template <typename T>
struct ReceiveWait {
    // Takes a wait's bell off the queue when the wait ends, however it ends.
    struct BellHook {
        std::shared_ptr<QueueState<T>> state;
        const std::optional<ChannelBell>& bell;
        ~BellHook() {
            if (!bell) return;
            std::lock_guard lock(state->mu);
            if (state->bell == &*bell) state->bell = nullptr;
        }
    };

    static asio::awaitable<std::optional<T>> run(Receiver<T>& receiver) {
        const std::shared_ptr<QueueState<T>>& state = receiver.state_;
        if (!state) co_return std::nullopt;
        const auto executor = co_await asio::this_coro::executor;
        std::optional<ChannelBell> bell;
        const BellHook hook{state, bell};
        for (;;) {
            {
                std::lock_guard lock(state->mu);
                if (auto item = receiver.pop_locked()) co_return item;
                if (state->senders == 0) co_return std::nullopt;
                if (!bell) bell.emplace(executor);
                state->bell = &*bell;
            }
            co_await bell->wait();
        }
    }
};

}  // namespace detail

// The next item, waiting for one; nothing once every sender is gone and the queue is empty.
// Cancellation aborts the wait and takes nothing.
template <typename T>
asio::awaitable<std::optional<T>> receive(Receiver<T>& receiver) {
    return detail::ReceiveWait<T>::run(receiver);
}

}  // namespace veltrock::net
