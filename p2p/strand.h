// What the endpoint's parts share on its strand: a condition to wait on, and the socket to send
// from. Strand only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <set>
#include <span>

#include "p2p/route.h"

namespace veltrock::p2p::detail {

using Strand = asio::strand<asio::any_io_executor>;

// A condition for coroutines on one strand: waiters re-check their predicate after each wake-up.
// Each waiter has its own timer; notify() moves every waiter's expiry into the past, which also
// wakes a waiter whose wait has not been started yet, so no notification is ever missed.
class Signal {
  public:
    explicit Signal(const Strand& strand) : strand_(strand) {}
    asio::awaitable<void> wait() { return wait_until(Clock::time_point::max()); }
    asio::awaitable<void> wait_until(Clock::time_point deadline);
    void notify() {
        for (auto* t : waiters_) t->expires_at(Clock::time_point{});
    }

  private:
    Strand strand_;
    std::set<asio::steady_timer*> waiters_;
};

// Where the endpoint's parts send datagrams: its socket, within what the endpoint allows.
class DatagramSink {
  public:
    // ttl 0: the socket's default.
    virtual void send_to(const Udp::endpoint& to, std::span<const std::uint8_t> bytes,
                         int ttl = 0) = 0;

  protected:
    ~DatagramSink() = default;
};

}  // namespace veltrock::p2p::detail
