// Helpers for the endpoint tests: an I/O pool, bounded waits, and an in-process relay.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/tests/io_pool.h"
#include "relay/relay_server.h"

namespace veltrock::p2p::test {

using namespace std::chrono_literals;

// Waits for a future with a bound; a test that hangs is a failure, and since the coroutine still
// refers to the test's frame, the only safe way out is to stop the process.
template <typename T>
T get(std::future<T>& f, std::chrono::milliseconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "test operation did not finish within %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    return f.get();
}

template <typename T>
std::future<T> spawn(asio::io_context& io, asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future);
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit = 20s) {
    auto f = spawn(io, std::move(a));
    return get(f, limit);
}

// A relay on 127.0.0.1 with its own thread.
class TestRelay {
  public:
    explicit TestRelay(relay::Limits limits = {})
        : server_(io_.get_executor(), {asio::ip::address_v4::loopback(), 0}, limits) {
        server_.start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestRelay() {
        asio::post(io_, [this] { server_.stop(); });
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_ = server_.local_endpoint().port(); }
    RelayAddress address() const { return RelayAddress{"127.0.0.1", port()}; }

  private:
    asio::io_context io_;
    relay::RelayServer server_;
    std::thread thread_;
    mutable std::uint16_t port_ = 0;
};

inline std::vector<std::uint8_t> bytes(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline const std::string kAlpn = "veltrock/1";

// The next incoming connection of an endpoint, once its handshake completes.
inline asio::awaitable<Connection> accept_one(Endpoint& e) {
    auto incoming = co_await e.accept();
    if (!incoming) throw Error("no incoming connection");
    co_return co_await incoming->complete();
}

// A range of local discovery ports of this test process's own.
inline std::uint16_t test_lan_base() {
    return static_cast<std::uint16_t>(40000 + (::getpid() % 1000) * 16);
}

}  // namespace veltrock::p2p::test
