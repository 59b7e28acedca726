// Finding peers: what relays and other endpoints send, lookup, and the local-network fallback.
#include <algorithm>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <variant>

#include "p2p/endpoint_impl.h"
#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

using asio::experimental::as_tuple;

// --- relays -------------------------------------------------------------------------------

asio::awaitable<void> EndpointImpl::relay_loop(std::size_t index) {
    auto self = shared_from_this();
    co_await relay_.run(index);
}

void EndpointImpl::on_relay_message(std::size_t index, proto::Kind kind,
                                    std::span<const std::uint8_t> data) {
    RelayEvent event = relay_.on_message(index, kind, data, Clock::now());
    if (auto* punch = std::get_if<proto::Punch>(&event))
        punch_toward(punch->from, punch->addresses);
    else if (auto* packet = std::get_if<RelayedPacket>(&event))
        on_quic(packet->payload, packet->route);
}

// --- endpoint to endpoint -----------------------------------------------------------------

void EndpointImpl::on_control(proto::Kind kind, std::span<const std::uint8_t> data,
                              const Udp::endpoint& from) {
    switch (kind) {
        case proto::Kind::Probe:
            if (auto m = proto::decode_probe(data); m && m->target == key() && !closing_) {
                prober_.received(from, data.size(), Clock::now());
                on_probe(*m, from);
            }
            break;
        case proto::Kind::ProbeAck:
            if (auto m = proto::decode_probe_ack(data)) {
                prober_.received(from, data.size(), Clock::now());
                on_probe_ack(*m, from);
            }
            break;
        case proto::Kind::LanAnnounce:
            if (auto m = proto::decode_lan_announce(data); m && m->port != 0)
                hear_announce(m->key, from, m->port);
            break;
        default:
            break;
    }
}

// --- local network ------------------------------------------------------------------------

void EndpointImpl::hear_announce(const PublicKey& key, const Udp::endpoint& from,
                                 std::uint16_t port) {
    if (lan_.announce(key, from, port, Clock::now()) == LocalLookup::Heard::Added)
        route_signal_.notify();
}

void EndpointImpl::connection_proven(const PublicKey& peer, const Route& route) {
    if (!relay_.empty() || route.relay_to) return;
    lan_.proven(peer, route.remote, Clock::now());
}

void EndpointImpl::forget_lan_answer(const PublicKey& peer) {
    if (relay_.empty()) lan_.forget(peer);
}

void EndpointImpl::open_lan_socket() {
    auto ip = loopback_only_ ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any();
    for (std::uint16_t i = 0; i < config.lan_port_count; ++i) {
        Udp::socket s(strand);
        std::error_code ec;
        s.open(Udp::v4(), ec);
        if (!ec)
            s.bind(Udp::endpoint(ip, static_cast<std::uint16_t>(config.lan_port_base + i)), ec);
        if (!ec) {
            lan_socket_.emplace(std::move(s));
            return;
        }
    }
    log::warn(kLogTarget,
              "p2p: no free local discovery port in {}..{}; this endpoint can't be found on "
              "the local network",
              config.lan_port_base, config.lan_port_base + config.lan_port_count - 1);
}

asio::awaitable<void> EndpointImpl::lan_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(512);
    Udp::endpoint from;
    while (!closing_ && lan_socket_ && lan_socket_->is_open()) {
        auto [ec, n] = co_await lan_socket_->async_receive_from(asio::buffer(buf), from,
                                                                as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || closing_) co_return;
            continue;
        }
        if (config.test && config.test->drop_all) continue;
        auto q = proto::decode_lan_query({buf.data(), n});
        // The answer goes from the main socket, so the asker learns the port to dial.
        if (q && q->target == key()) send_to(from, proto::encode(proto::LanAnnounce{key(), port_}));
    }
}

// --- connecting ---------------------------------------------------------------------------

// Local network: ask every discovery port; the owner of the key answers.
asio::awaitable<LookupOutcome> EndpointImpl::lan_lookup(const PublicKey& peer,
                                                        Clock::time_point deadline) {
    std::vector<asio::ip::address_v4> targets{asio::ip::address_v4::loopback()};
    if (!loopback_only_) targets.push_back(asio::ip::address_v4::broadcast());
    auto query = proto::encode(proto::LanQuery{peer});
    auto next_query = Clock::now();
    lan_.begin(peer, Clock::now());
    struct Pending {
        LocalLookup& lan;
        const PublicKey& key;
        ~Pending() { lan.finish(key); }
    } pending{lan_, peer};
    while (!lan_.knows(peer) && !closing_ && Clock::now() < deadline) {
        if (Clock::now() >= next_query) {
            for (const auto& ip : targets)
                for (std::uint16_t i = 0; i < config.lan_port_count; ++i)
                    send_to(Udp::endpoint(ip, static_cast<std::uint16_t>(config.lan_port_base + i)),
                            query);
            next_query = Clock::now() + kLanQueryInterval;
        }
        co_await route_signal_.wait_until(std::min(deadline, next_query));
    }
    LookupOutcome out;
    out.addresses = lan_.addresses(peer);
    co_return out;
}

asio::awaitable<LookupOutcome> EndpointImpl::lookup(const PublicKey& peer,
                                                    Clock::time_point deadline) {
    if (relay_.empty()) co_return co_await lan_lookup(peer, deadline);
    co_return co_await relay_.lookup(peer, deadline);
}

}  // namespace veltrock::p2p::detail
