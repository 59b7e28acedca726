// Hostile traffic through a relay, on loopback or inside a test's own namespaces: keys registered
// from one address by hand, each sending replayed client Initials to one target through the relay
// at a fixed rate.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/key.h"
#include "p2p/relay_protocol.h"
#include "p2p/tests/initial_flood.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {

namespace flood_detail {

using Udp = asio::ip::udp;

// One registered key: its socket and its secret.
struct FloodKey {
    FloodKey(asio::io_context& io, const asio::ip::address_v4& ip)
        : socket(io, Udp::endpoint(ip, 0)), key(SecretKey::generate()) {
        socket.non_blocking(true);
    }
    Udp::socket socket;
    SecretKey key;
};

// The next datagram within `limit`, or empty.
inline Packet receive_within(Udp::socket& s, std::chrono::milliseconds limit) {
    Packet buf(2048);
    Packet got;
    veltrock::testing::eventually(
        [&] {
            Udp::endpoint from;
            std::error_code ec;
            const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return false;
            got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            return true;
        },
        limit, std::chrono::milliseconds(1));
    return got;
}

// Hello, Challenge, Register, Registered: a few tries, bounded in time.
inline bool register_key(FloodKey& k, const Udp::endpoint& relay) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ec;
        k.socket.send_to(asio::buffer(proto::encode(proto::Hello{k.key.public_key()})), relay, 0,
                         ec);
        auto challenge =
            proto::decode_challenge(receive_within(k.socket, std::chrono::milliseconds(300)));
        if (!challenge) continue;
        proto::Register r{k.key.public_key(), challenge->nonce, {k.socket.local_endpoint()}, {}};
        r.signature = k.key.sign(proto::registration_message(r.key, r.nonce, r.addresses));
        k.socket.send_to(asio::buffer(proto::encode(r)), relay, 0, ec);
        if (proto::decode_registered(receive_within(k.socket, std::chrono::milliseconds(300))))
            return true;
    }
    return false;
}

}  // namespace flood_detail

// Registers `key_count` keys at the relay at `relay` from `from` (its sockets live in the
// namespace of the constructing thread), then sends the packets to `target` through the relay,
// `per_second` of them a second over all keys, until it is destroyed or `max_duration` has passed.
class RelayedInitialFlood {
  public:
    RelayedInitialFlood(std::vector<Packet> packets, const asio::ip::udp::endpoint& relay,
                        const PublicKey& target, std::size_t key_count, double per_second,
                        std::chrono::milliseconds max_duration,
                        const asio::ip::address_v4& from = asio::ip::make_address_v4("127.0.0.9"))
        : relay_(relay) {
        for (std::size_t i = 0; i < key_count; ++i) {
            keys_.push_back(std::make_unique<flood_detail::FloodKey>(io_, from));
            if (flood_detail::register_key(*keys_.back(), relay_)) ++registered_;
        }
        for (const auto& p : packets) {
            Packet wrapped(proto::kRelayHeaderSize + p.size());
            proto::write_relay_header(wrapped.data(), proto::Kind::RelaySend, target);
            std::memcpy(wrapped.data() + proto::kRelayHeaderSize, p.data(), p.size());
            wrapped_.push_back(std::move(wrapped));
        }
        thread_ = std::thread([this, per_second, max_duration] { run(per_second, max_duration); });
    }
    ~RelayedInitialFlood() {
        stop_ = true;
        thread_.join();
    }
    RelayedInitialFlood(const RelayedInitialFlood&) = delete;
    RelayedInitialFlood& operator=(const RelayedInitialFlood&) = delete;
    std::size_t registered() const { return registered_; }
    std::uint64_t sent() const { return sent_.load(); }

  private:
    void run(double per_second, std::chrono::milliseconds max_duration) {
        const auto gap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / per_second));
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (std::size_t i = 0; !stop_ && !wrapped_.empty() && !keys_.empty(); ++i) {
            if (std::chrono::steady_clock::now() - start > max_duration) break;
            std::error_code ec;
            keys_[i % keys_.size()]->socket.send_to(asio::buffer(wrapped_[i % wrapped_.size()]),
                                                    relay_, 0, ec);
            ++sent_;
            next += gap;
            std::this_thread::sleep_until(next);
        }
    }

    asio::io_context io_;
    asio::ip::udp::endpoint relay_;
    std::vector<std::unique_ptr<flood_detail::FloodKey>> keys_;
    std::vector<Packet> wrapped_;
    std::size_t registered_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace veltrock::p2p::test
