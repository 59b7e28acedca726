// Direct paths between endpoints: the route a connection starts on, the probes the endpoint
// answers and runs, and moving connections between the relay and a direct path as paths open and
// close.
#include <algorithm>
#include <asio/detached.hpp>

#include "p2p/endpoint_impl.h"
#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

namespace {

Clock::duration dialler_wait(Clock::duration lookup_rtt) {
    return std::clamp<Clock::duration>(lookup_rtt, kMinDiallerWait, kMaxDiallerWait);
}

std::string short_hex(const PublicKey& key) {
    return to_hex(key).substr(0, 12);
}

}  // namespace

// Wakes early when the endpoint closes, so that no waiting task keeps it alive.
asio::awaitable<void> EndpointImpl::pause(Clock::duration d) {
    auto until = Clock::now() + d;
    while (!closing_ && Clock::now() < until) co_await route_signal_.wait_until(until);
}

std::optional<Route> EndpointImpl::relay_route_for(const PublicKey& peer) const {
    return relay_.route_for(peer);
}

Clock::duration EndpointImpl::initial_rtt_for(const Route& route) const {
    if (route.relay_to) {
        auto rtt = relay_.rtt();
        return rtt > Clock::duration{} ? 2 * rtt : Clock::duration(kMaxInitialRtt);
    }
    return prober_.proven_rtt(route.remote, Clock::now(), kUpgradeRarely).value_or(kMaxInitialRtt);
}

// --- probes -------------------------------------------------------------------------------

// The probe sessions' coroutines keep the endpoint alive while they run.
void EndpointImpl::punch_toward(const PublicKey& peer, const std::vector<Udp::endpoint>& addrs) {
    if (auto nonce = prober_.punch_toward(peer, addrs, Clock::now()))
        asio::co_spawn(strand, punched_probes(*nonce), asio::detached);
}

asio::awaitable<void> EndpointImpl::punched_probes(std::uint64_t nonce) {
    auto self = shared_from_this();
    co_await prober_.run_punched(nonce);
}

asio::awaitable<void> EndpointImpl::triggered_probes(std::uint64_t nonce) {
    auto self = shared_from_this();
    co_await prober_.run(nonce, Clock::duration{}, Clock::now() + kUpgradeWindow);
}

void EndpointImpl::on_probe(const proto::Probe& probe, const Udp::endpoint& from) {
    send_to(from, proto::encode(proto::ProbeAck{key(), probe.nonce}));
    triggered_check(probe.from, from);
}

// The peer reaches us from `from`: probe it there at once. Only toward a peer we are probing
// already or hold a relayed connection to, and bounded per session, so that forged probes
// can't make us send much anywhere.
void EndpointImpl::triggered_check(const PublicKey& peer, const Udp::endpoint& from) {
    if (closing_ || peer == key()) return;
    const Clock::time_point now = Clock::now();
    if (prober_.extend_session(peer, from, now) == PathProber::Triggered::Taken) return;
    if (!holds_relayed(peer)) return;
    if (auto nonce = prober_.open_triggered(peer, from, now))
        asio::co_spawn(strand, triggered_probes(*nonce), asio::detached);
}

bool EndpointImpl::holds_relayed(const PublicKey& peer) const {
    return std::any_of(alive_.begin(), alive_.end(), [&](const auto& entry) {
        const auto& c = entry.second;
        return !c->dead() && c->relayed() && c->established() && c->peer() == peer;
    });
}

void EndpointImpl::on_probe_ack(const proto::ProbeAck& ack, const Udp::endpoint& from) {
    auto path = prober_.on_probe_ack(ack, from, Clock::now());
    if (!path) return;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    for (const auto& [p, c] : alive_)
        if (!c->dead() && c->peer() == ack.responder) conns.push_back(c);
    for (const auto& c : conns) c->direct_answered(path->addr);
}

// --- the route a connection starts on -----------------------------------------------------

asio::awaitable<RouteChoice> EndpointImpl::find_route(const PublicKey& peer,
                                                      Clock::time_point deadline) {
    for (;;) {
        if (closing_) throw Error("the endpoint is closed");
        auto now = Clock::now();
        if (now >= deadline) throw Error("couldn't find the peer");
        auto found = co_await lookup(peer, std::min(deadline, now + kLookupWait));
        if (!found.addresses.empty()) {
            // The relay has asked the peer to punch toward us; give its opening a head start.
            auto wait = relay_.empty() ? Clock::duration{} : dialler_wait(found.rtt);
            if (auto nonce = prober_.open(peer, found.addresses, Clock::now())) {
                prober_.scout_peer(*nonce, found, Clock::now());
                auto direct = co_await prober_.run(*nonce, wait,
                                                   std::min(deadline, Clock::now() + kDirectWait),
                                                   relay_.empty() ? Repunch::No : Repunch::Yes);
                if (direct) co_return RouteChoice{Route{direct->addr, std::nullopt}, direct->rtt};
            }
            forget_lan_answer(peer);
        }
        if (!found.relays_with_peer.empty() && !closing_) {
            log::info(kLogTarget, "p2p: no direct path to {} yet; relaying", short_hex(peer));
            co_return RouteChoice{Route{found.relays_with_peer.front(), peer}, 2 * found.rtt};
        }
        if (found.addresses.empty())
            co_await route_signal_.wait_until(std::min(deadline, Clock::now() + kLookupWait / 2));
    }
}

// --- moving between relay and direct path -------------------------------------------------

void EndpointImpl::connection_established(const std::shared_ptr<ConnImpl>& conn) {
    if (!conn->relayed() || closing_) return;
    auto peer = conn->peer();
    if (!peer) return;
    if (auto path = prober_.proven(*peer, Clock::now(), kDirectQuiet)) {
        conn->direct_answered(path->addr);
        return;
    }
    asio::co_spawn(strand, upgrade_loop(conn), asio::detached);
}

asio::awaitable<void> EndpointImpl::upgrade_loop(std::weak_ptr<ConnImpl> weak) {
    auto self = shared_from_this();
    for (std::size_t attempt = 0; !closing_; ++attempt) {
        // Chosen outside the co_await: GCC 12 evaluates both arms of a ?: in its operand.
        Clock::duration wait = kUpgradeRarely;
        if (attempt < std::size(kUpgradeSchedule)) wait = kUpgradeSchedule[attempt];
        co_await pause(wait);
        std::optional<PublicKey> peer;
        if (auto c = weak.lock(); c && !c->dead() && c->relayed()) peer = c->peer();
        if (!peer || closing_) co_return;
        co_await try_direct(*peer, Clock::now() + kUpgradeWindow);
    }
}

// A fresh lookup makes the relay ask the peer to punch again; an answer moves the connection.
asio::awaitable<void> EndpointImpl::try_direct(PublicKey peer, Clock::time_point deadline) {
    auto found = co_await lookup(peer, deadline);
    if (found.addresses.empty() || closing_) co_return;
    if (auto nonce = prober_.open(peer, found.addresses, Clock::now())) {
        prober_.scout_peer(*nonce, found, Clock::now());
        co_await prober_.run(*nonce, dialler_wait(found.rtt), Clock::now() + kUpgradeWindow,
                             Repunch::Yes);
    }
}

asio::awaitable<void> EndpointImpl::path_watch_loop() {
    auto self = shared_from_this();
    while (!closing_) {
        co_await pause(kPathWatchInterval);
        std::vector<std::shared_ptr<ConnImpl>> conns;
        for (const auto& [p, c] : alive_)
            if (c->established() && !c->dead() && !c->relayed()) conns.push_back(c);
        for (const auto& c : conns) watch_connection(*c);
    }
}

// A quiet direct path is probed; one that stays silent hands the connection back to the relay.
void EndpointImpl::watch_connection(ConnImpl& c) {
    auto peer = c.peer();
    const Clock::time_point now = Clock::now();
    auto quiet = now - c.last_direct();
    if (!peer || quiet < kDirectQuiet) return;
    auto relay = relay_.route_for(*peer);
    if (!relay) return;
    if (quiet >= kDirectLost) {
        prober_.stop_watch(&c);
        c.fall_back(*relay);
        asio::co_spawn(strand, upgrade_loop(c.weak_from_this()), asio::detached);
        return;
    }
    prober_.watch(&c, *peer, c.route().remote, now);
}

}  // namespace veltrock::p2p::detail
