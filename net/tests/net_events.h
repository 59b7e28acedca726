// Waiting on a network handle's events in tests, always with a bound.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "tests/hang_bound.h"

namespace veltrock::net::test {

using namespace std::chrono_literals;

// Collects the events a handle gives, for looking them up by kind and order.
class EventLog {
  public:
    explicit EventLog(NetHandle& handle) : handle_(&handle) {}

    // Drains until some event satisfies `pred` (true), or `limit` passes (false).
    bool wait_for(const std::function<bool(const NetEvent&)>& pred,
                  std::chrono::milliseconds limit = 20s) {
        return veltrock::testing::eventually(
            [&] {
                poll();
                return std::any_of(events.begin(), events.end(), pred);
            },
            limit);
    }

    // Drains what is waiting now.
    void poll() {
        for (NetEvent& e : handle_->drain()) events.push_back(std::move(e));
    }

    // Keeps draining for `span` (to see that nothing more comes).
    void settle(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            poll();
        }
    }

    template <typename T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const NetEvent& e : events) {
            if (auto* v = e.get_if<T>()) out.push_back(*v);
        }
        return out;
    }

    std::vector<NetEvent> events;

  private:
    NetHandle* handle_;
};

}  // namespace veltrock::net::test
