// For tests of the endpoint's parts on a strand of their own: a sink that keeps what they send,
// an io_context run until a condition holds (bounded), and keys and addresses to use.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "p2p/relay_protocol.h"
#include "p2p/strand.h"

namespace veltrock::p2p::detail::test {

// A fixed start for clocks of a test's own.
inline const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1000);

// A key told apart by its first two bytes.
inline PublicKey key_of(int n) {
    PublicKey k{};
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}

inline Udp::endpoint at(const char* ip, std::uint16_t port) {
    return Udp::endpoint(asio::ip::make_address_v4(ip), port);
}

struct Sent {
    Udp::endpoint to;
    std::vector<std::uint8_t> bytes;
    int ttl = 0;
};

class RecordingSink final : public DatagramSink {
  public:
    void send_to(const Udp::endpoint& to, std::span<const std::uint8_t> bytes, int ttl) override {
        sent.push_back(Sent{to, {bytes.begin(), bytes.end()}, ttl});
    }
    // The sends of `kind` so far.
    std::vector<Sent> of_kind(proto::Kind kind) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (proto::kind_of(s.bytes) == kind) out.push_back(s);
        return out;
    }
    std::vector<Sent> sent;
};

// Coroutines spawned here must have ended (see running) before the harness goes: their frames
// refer to the signal and to the parts under test.
struct StrandHarness {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    Strand strand{asio::make_strand(asio::any_io_executor(io.get_executor()))};
    Signal routes{strand};
    RecordingSink sink;
    int running = 0;

    template <typename T>
    void spawn(asio::awaitable<T> task) {
        ++running;
        asio::co_spawn(strand, std::move(task),
                       [this](std::exception_ptr, auto&&...) { --running; });
    }
    // Runs the strand's work one handler at a time until `done()` or `bound` has passed; whether
    // `done()` came. The test sees each step, so it can answer before a short wait runs out.
    template <typename Done>
    bool run_until(Done done, std::chrono::milliseconds bound = std::chrono::milliseconds(2000)) {
        const auto end = Clock::now() + bound;
        while (!done() && Clock::now() < end) io.run_one_for(std::chrono::milliseconds(1));
        return done();
    }
};

}  // namespace veltrock::p2p::detail::test
