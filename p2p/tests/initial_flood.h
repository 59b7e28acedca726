// Hostile traffic for endpoint tests and benchmarks, on loopback only: client Initials captured
// once and replayed at a fixed rate, the way a flood of handshake attempts looks to an acceptor.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {

using Packet = std::vector<std::uint8_t>;

namespace flood_detail {

inline asio::awaitable<void> try_connect(Endpoint dialler, PublicKey target, ConnectOptions options) {
    try {
        co_await dialler.connect(target, "veltrock/1", options);
    } catch (const Error&) {
        // Nobody answers the capture socket: every attempt times out.
    }
}

inline std::string dcid_of(const Packet& p) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, p.data(), p.size(), 18) != 0) return {};
    return std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
}

}  // namespace flood_detail

// `count` distinct client Initials for `target`: a throwaway endpoint dials a silent socket that
// records what arrives. Returns as soon as it has them; `limit` only bounds a machine too slow to
// make them, which then gets fewer.
inline std::vector<Packet> capture_initials(asio::io_context& io, const PublicKey& target,
                                            std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using Udp = asio::ip::udp;
    Udp::socket capture(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    capture.non_blocking(true);
    EndpointConfig config;
    config.loopback_only = true;
    config.relays = std::vector<RelayAddress>{};
    auto dialler = asio::co_spawn(io, Endpoint::bind(std::move(config)), asio::use_future).get();

    ConnectOptions options;
    options.address = capture.local_endpoint();
    options.timeout = std::chrono::milliseconds(300);
    std::vector<std::future<void>> attempts;
    for (std::size_t i = 0; i < count; ++i)
        attempts.push_back(asio::co_spawn(
            io, flood_detail::try_connect(dialler, target, options), asio::use_future));

    std::vector<Packet> out;
    std::set<std::string> seen;
    Packet buf(2048);
    veltrock::testing::eventually(
        [&] {
            // Everything waiting, before the next sleep.
            while (out.size() < count) {
                Udp::endpoint from;
                std::error_code ec;
                const std::size_t n = capture.receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) return false;
                Packet p(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                if (seen.insert(flood_detail::dcid_of(p)).second) out.push_back(std::move(p));
            }
            return true;
        },
        limit, std::chrono::milliseconds(1));
    for (auto& a : attempts) a.wait_for(veltrock::testing::hang_bound(limit));
    asio::co_spawn(io, dialler.close(), asio::use_future).wait_for(limit);
    return out;
}

// Sends the packets to `target` over and over, `per_second` of them a second, from one loopback
// socket of its own, until it is destroyed or `max_duration` has passed.
class InitialReplay {
  public:
    InitialReplay(std::vector<Packet> packets, std::uint16_t target, double per_second,
                  std::chrono::milliseconds max_duration = std::chrono::seconds(10))
        : packets_(std::move(packets)) {
        thread_ = std::thread([this, target, per_second, max_duration] {
            run(target, per_second, max_duration);
        });
    }
    ~InitialReplay() {
        stop_ = true;
        thread_.join();
    }
    InitialReplay(const InitialReplay&) = delete;
    InitialReplay& operator=(const InitialReplay&) = delete;
    std::uint64_t sent() const { return sent_.load(); }

  private:
    void run(std::uint16_t target, double per_second, std::chrono::milliseconds max_duration) {
        using Udp = asio::ip::udp;
        asio::io_context io;
        Udp::socket socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
        const Udp::endpoint to(asio::ip::address_v4::loopback(), target);
        const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / per_second));
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (std::size_t i = 0; !stop_ && !packets_.empty(); ++i) {
            if (std::chrono::steady_clock::now() - start > max_duration) break;
            std::error_code ec;
            socket.send_to(asio::buffer(packets_[i % packets_.size()]), to, 0, ec);
            ++sent_;
            next += gap;
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<Packet> packets_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace veltrock::p2p::test
