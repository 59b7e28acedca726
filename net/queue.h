// Unbounded multi-producer, single-consumer queues between threads and tasks, whose closing both
// ends can see: a sender learns that the receiver is gone, the receiver that every sender is.
// Free of Asio: a task waits for the next item with `receive` (net/queue_wait.h).
#pragma once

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

// Rung by senders while the receiver waits; one pending ring is enough to wake it.
class Bell {
  public:
    virtual void ring() = 0;

  protected:
    ~Bell() = default;
};

// The wait for the next item (net/queue_wait.h).
template <typename T>
struct ReceiveWait;

template <typename T>
struct QueueState {
    std::mutex mu;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver = true;
    Bell* bell = nullptr;  // the waiting receiver's

    void ring() {
        if (bell) bell->ring();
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

  private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue();
    friend struct detail::ReceiveWait<T>;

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

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace veltrock::net
