// Finding peers: registration with relays, lookup, hole punching, relayed packets and the
// local-network fallback.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "p2p/endpoint_impl.h"
#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

using asio::experimental::as_tuple;

namespace {

void add_unique(std::vector<Udp::endpoint>& list, const Udp::endpoint& e) {
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(as_tuple(asio::use_awaitable));
}

}  // namespace

std::vector<Udp::endpoint> EndpointImpl::announced_addresses() const {
    std::vector<Udp::endpoint> out;
    if (loopback_only_) {
        out.emplace_back(asio::ip::address_v4::loopback(), port_);
        return out;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i && out.size() < proto::kMaxAddresses; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        add_unique(out, Udp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port_));
    }
    freeifaddrs(list);
    return out;
}

// --- relays -------------------------------------------------------------------------------

asio::awaitable<void> EndpointImpl::relay_loop(std::size_t index) {
    auto self = shared_from_this();
    RelayState& r = relays_[index];
    while (!closing_) {
        if (!r.addr) {
            Udp::resolver resolver(strand);
            auto [ec, results] = co_await resolver.async_resolve(
                Udp::v4(), r.name.host, std::to_string(r.name.port), as_tuple(asio::use_awaitable));
            for (const auto& entry : results) {
                auto e = entry.endpoint();
                if (loopback_only_ && !e.address().is_loopback()) continue;
                r.addr = e;
                break;
            }
            if (!r.addr) {
                log::warn(kLogTarget, "p2p: relay {}:{} not found{}", r.name.host, r.name.port,
                          ec ? ": " + ec.message() : "");
                co_await sleep_for(kRelayMaxWait);
                continue;
            }
        }

        if (!co_await register_with(r)) {
            // A closed endpoint lets go of itself at once.
            if (closing_) break;
            if (Clock::now() > r.registered_until) r.registered = false;
            co_await sleep_for(kRelayMaxWait);
            continue;
        }
        // Renew well before the relay forgets us, or at once when it says it has.
        auto renew = Clock::now() + (r.registered_until - Clock::now()) / 3;
        while (!closing_ && r.registered && Clock::now() < renew)
            co_await relay_signal_.wait_until(renew);
    }
}

// One registration: Hello until a challenge comes, then Register until the relay answers, each
// sent again after a short wait that doubles (and starts short again once the challenge is in).
asio::awaitable<bool> EndpointImpl::register_with(RelayState& r) {
    r.challenge.reset();
    r.refused.reset();
    r.confirmed = false;
    Clock::duration wait = kRelayFirstWait;
    int hellos = 0;
    Clock::time_point hello_sent{};
    for (int tries = 0; tries < kRelayTries && !closing_; ++tries) {
        const auto deadline = Clock::now() + wait;
        wait = std::min<Clock::duration>(2 * wait, kRelayMaxWait);
        if (!r.challenge) {
            send_to(*r.addr, proto::encode(proto::Hello{key()}));
            hello_sent = Clock::now();
            ++hellos;
            while (!r.challenge && !closing_ && Clock::now() < deadline)
                co_await relay_signal_.wait_until(deadline);
            if (!r.challenge) continue;
            // Timed only when unambiguous: an answer to a resent Hello may be the first's.
            if (hellos == 1 || r.rtt == Clock::duration{}) r.rtt = Clock::now() - hello_sent;
            wait = kRelayFirstWait;
            continue;
        }
        send_registration(r);
        while (!r.confirmed && !r.refused && !closing_ && Clock::now() < deadline)
            co_await relay_signal_.wait_until(deadline);
        if (r.confirmed) co_return true;
        if (!r.refused) continue;
        if (*r.refused != proto::RefuseReason::UnknownChallenge) {
            log::warn(kLogTarget, "p2p: relay {}:{} refused the registration ({})", r.name.host,
                      r.name.port, static_cast<int>(*r.refused));
            co_return false;
        }
        // The challenge was used (the reply to an earlier answer lost, say): ask for a new one.
        r.refused.reset();
        r.challenge.reset();
        hellos = 0;
    }
    co_return false;
}

void EndpointImpl::send_registration(RelayState& r) {
    proto::Register reg;
    reg.key = key();
    reg.nonce = *r.challenge;
    reg.addresses = announced_addresses();
    reg.signature = key_.sign(proto::registration_message(reg.key, reg.nonce, reg.addresses));
    send_to(*r.addr, proto::encode(reg));
}

void EndpointImpl::on_relay_message(std::size_t index, proto::Kind kind,
                                    std::span<const std::uint8_t> data) {
    RelayState& r = relays_[index];
    switch (kind) {
        case proto::Kind::Challenge:
            if (auto m = proto::decode_challenge(data)) {
                r.challenge = m->nonce;
                relay_signal_.notify();
            }
            break;
        case proto::Kind::Registered:
            if (auto m = proto::decode_registered(data)) {
                r.confirmed = true;
                r.registered = true;
                r.registered_until =
                    Clock::now() + std::chrono::seconds(std::max<int>(m->ttl_seconds, 3));
                if (!relay_connected_)
                    log::info(kLogTarget, "p2p: registered with relay {}:{}", r.name.host,
                              r.name.port);
                relay_connected_ = true;
                relay_signal_.notify();
            }
            break;
        case proto::Kind::Refused:
            if (auto m = proto::decode_refused(data)) {
                if (m->reason == proto::RefuseReason::NotRegistered)
                    r.registered = false;
                else
                    r.refused = m->reason;
                relay_signal_.notify();
            }
            break;
        case proto::Kind::LookupResult:
            if (auto m = proto::decode_lookup_result(data)) {
                auto it = lookups_.find(m->id);
                if (it != lookups_.end() && m->target == it->second.target && !it->second.result) {
                    it->second.result = std::move(*m);
                    route_signal_.notify();
                }
            }
            break;
        case proto::Kind::Punch:
            if (auto m = proto::decode_punch(data)) punch_toward(m->from, m->addresses);
            break;
        case proto::Kind::RelayRecv:
            if (auto m = proto::decode_relayed(data, kind); m && proto::is_quic_packet(m->payload))
                on_quic(m->payload, Route{*r.addr, m->key});
            break;
        default:
            break;
    }
}

// --- endpoint to endpoint -----------------------------------------------------------------

void EndpointImpl::on_control(proto::Kind kind, std::span<const std::uint8_t> data,
                              const Udp::endpoint& from) {
    switch (kind) {
        case proto::Kind::Probe:
            if (auto m = proto::decode_probe(data); m && m->target == key() && !closing_) {
                probe_budget_.received(from, data.size(), Clock::now());
                on_probe(*m, from);
            }
            break;
        case proto::Kind::ProbeAck:
            if (auto m = proto::decode_probe_ack(data)) {
                probe_budget_.received(from, data.size(), Clock::now());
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
    if (!relays_.empty() || route.relay_to) return;
    lan_.proven(peer, route.remote, Clock::now());
}

void EndpointImpl::forget_lan_answer(const PublicKey& peer) {
    if (relays_.empty()) lan_.forget(peer);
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
    if (relays_.empty()) co_return co_await lan_lookup(peer, deadline);
    LookupOutcome out;
    while (!relay_connected_ && !closing_ && Clock::now() < deadline)
        co_await relay_signal_.wait_until(deadline);
    std::vector<std::pair<std::size_t, std::uint32_t>> asked;
    for (std::size_t i = 0; i < relays_.size(); ++i) {
        if (!relays_[i].registered || !relays_[i].addr) continue;
        std::uint32_t id = next_lookup_id_++;
        lookups_[id] = LookupWait{peer, std::nullopt};
        asked.emplace_back(i, id);
    }
    auto answered = [&](const auto& a) { return lookups_[a.second].result.has_value(); };
    // Lookups and their answers can be lost: ask again (same id) until every relay answers.
    auto first_sent = Clock::now();
    while (!std::all_of(asked.begin(), asked.end(), answered) && !closing_ &&
           Clock::now() < deadline) {
        for (const auto& a : asked)
            if (!answered(a))
                send_to(*relays_[a.first].addr, proto::encode(proto::Lookup{peer, a.second}));
        auto resend = std::min(deadline, Clock::now() + kLookupResend);
        while (!std::all_of(asked.begin(), asked.end(), answered) && !closing_ &&
               Clock::now() < resend) {
            co_await route_signal_.wait_until(resend);
            if (out.rtt == Clock::duration{} && std::any_of(asked.begin(), asked.end(), answered))
                out.rtt = Clock::now() - first_sent;
        }
    }
    for (const auto& [relay, id] : asked) {
        auto& result = lookups_[id].result;
        if (result && result->found) {
            out.relays_with_peer.push_back(relay);
            const auto& got = result->addresses;
            if (!got.empty() && std::find(got.begin() + 1, got.end(), got.front()) != got.end())
                out.peer_public = true;
            for (const auto& a : result->addresses) add_unique(out.addresses, a);
        }
        lookups_.erase(id);
    }
    co_return out;
}

}  // namespace veltrock::p2p::detail
