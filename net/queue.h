// Unbounded multi-producer, single-consumer queues between threads and tasks, whose closing both
// ends can see: a sender learns that the receiver is gone, the receiver that every sender is.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrock::net {

namespace detail {

// Rung by senders while the receiver waits; one pending token is enough to wake it.
using Bell = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

template <typename T>
struct QueueState {
    std::mutex mu;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver = true;
    Bell* bell = nullptr;  // the waiting receiver's

    void ring() {
        if (bell) bell->try_send(std::error_code{}, true);
    }
};

}  // namespace detail

template <typename T>
class Receiver;

// One sending end. Copies are further senders; the queue closes for the receiver when the last
// one is gone. Sending never waits.
template <typename T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the item; false (and the item dropped) when the receiver is gone.
    bool send(T item) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mu);
        if (!state_->receiver) return false;
        state_->items.push_back(std::move(item));
        state_->ring();
        return true;
    }

    // True once the receiver is gone.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return !state_->receiver;
    }

    explicit operator bool() const { return state_ != nullptr; }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();

    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        if (--state_->senders == 0) state_->ring();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// The one receiving end. Dropping it closes the queue for the senders.
template <typename T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { detach(); }

    // The next item without waiting.
    [[nodiscard]] std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mu);
        return pop_locked();
    }

    // Every waiting item, oldest first.
    std::vector<T> drain() {
        std::vector<T> out;
        if (!state_) return out;
        std::lock_guard lock(state_->mu);
        out.reserve(state_->items.size());
        while (!state_->items.empty()) {
            out.push_back(std::move(state_->items.front()));
            state_->items.pop_front();
        }
        return out;
    }

    // True when no sender is left and nothing is waiting.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->senders == 0 && state_->items.empty();
    }

    // The next item, waiting for one; nothing once every sender is gone and the queue is empty.
    // Cancellation aborts the wait and takes nothing.
    asio::awaitable<std::optional<T>> recv() {
        if (!state_) co_return std::nullopt;
        // The bell lives with this wait, on the waiting coroutine's executor: the receiver may be
        // awaited from more than one run time and may outlive them.
        const auto executor = co_await asio::this_coro::executor;
        std::optional<detail::Bell> bell;
        const BellHook hook{state_, bell};
        for (;;) {
            {
                std::lock_guard lock(state_->mu);
                if (auto item = pop_locked()) co_return item;
                if (state_->senders == 0) co_return std::nullopt;
                if (!bell) bell.emplace(executor, 1);
                state_->bell = &*bell;
            }
            co_await bell->async_receive(asio::use_awaitable);
        }
    }

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();

    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        return item;
    }

    void detach() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver = false;
            state_->bell = nullptr;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    // Takes a wait's bell off the queue when the wait ends, however it ends.
    struct BellHook {
        std::shared_ptr<detail::QueueState<T>> state;
        const std::optional<detail::Bell>& bell;
        ~BellHook() {
            if (!bell) return;
            std::lock_guard lock(state->mu);
            if (state->bell == &*bell) state->bell = nullptr;
        }
    };

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace veltrock::net
