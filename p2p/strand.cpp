/*
 * Suspends a coroutine on its own timer until notify() or the deadline; as_tuple makes a cancelled
 * wait return instead of throwing.
 */
#include "p2p/strand.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace veltrock::p2p::detail {

asio::awaitable<void> Signal::wait_until(Clock::time_point deadline) {
    asio::steady_timer timer(strand_, deadline);
    // Unregisters on each exit, before the timer is destroyed, so notify() meets no dangling
    // pointer.
    struct Registration {
        std::set<asio::steady_timer*>& set;
        asio::steady_timer* t;
        ~Registration() { set.erase(t); }
    } registration{waiters_, &timer};
    waiters_.insert(&timer);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace veltrock::p2p::detail
