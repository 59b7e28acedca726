// Direct paths between endpoints: probe sessions and triggered checks, the route a connection
// starts on, and moving connections between the relay and a direct path as paths open and close.
#include <algorithm>
#include <asio/detached.hpp>

#include "p2p/endpoint_impl.h"
#include "p2p/library_log.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

namespace {

bool contains(const std::vector<Udp::endpoint>& list, const Udp::endpoint& e) {
    return std::find(list.begin(), list.end(), e) != list.end();
}

void add_candidates(ProbeWait& p, const std::vector<Udp::endpoint>& addrs) {
    for (const auto& a : addrs)
        if (p.candidates.size() < kMaxCandidates && !contains(p.candidates, a))
            p.candidates.push_back(a);
}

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

Clock::duration EndpointImpl::relay_rtt() const {
    Clock::duration best{};
    for (const auto& r : relays_)
        if (r.registered && r.rtt > Clock::duration{} && (best == Clock::duration{} || r.rtt < best))
            best = r.rtt;
    return best;
}

std::optional<Route> EndpointImpl::relay_route_for(const PublicKey& peer) const {
    for (const auto& r : relays_)
        if (r.registered && r.addr) return Route{*r.addr, peer};
    return std::nullopt;
}

Clock::duration EndpointImpl::initial_rtt_for(const Route& route) const {
    if (route.relay_to) {
        auto rtt = relay_rtt();
        return rtt > Clock::duration{} ? 2 * rtt : Clock::duration(kMaxInitialRtt);
    }
    for (const auto& [key, path] : proven_)
        if (path.addr == route.remote && Clock::now() - path.when < kUpgradeRarely)
            return path.rtt;
    return kMaxInitialRtt;
}

// --- probe sessions -----------------------------------------------------------------------

std::optional<std::uint64_t> EndpointImpl::open_probe(const PublicKey& peer,
                                                      const std::vector<Udp::endpoint>& addrs) {
    if (closing_ || probes_.size() >= kMaxProbeSessions) return std::nullopt;
    std::uint64_t nonce = 0;
    while (nonce == 0 || probes_.count(nonce))
        random_bytes(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce);
    ProbeWait& p = probes_[nonce];
    p.target = peer;
    p.opened = Clock::now();
    add_candidates(p, addrs);
    p.packet = proto::encode(proto::Probe{peer, key(), nonce});
    return nonce;
}

ProbeWait* EndpointImpl::session_toward(const PublicKey& peer) {
    for (auto& [nonce, p] : probes_)
        if (p.target == peer && !p.watch) return &p;
    return nullptr;
}

void EndpointImpl::send_round(ProbeWait& p, int ttl) {
    for (const auto& a : p.candidates) send_probe(p, a, ttl);
    p.last_sent = Clock::now();
}

// A punched session's probes go only as far as the probe budget pays for them.
void EndpointImpl::send_probe(ProbeWait& p, const Udp::endpoint& to, int ttl) {
    if (p.punched) {
        auto seen = to == p.observed ? ProbeBudget::Seen::ByRelay : ProbeBudget::Seen::Announced;
        if (!probe_budget_.take(p.target, to, seen, p.packet.size(), Clock::now())) return;
    }
    send_to(to, p.packet, ttl);
}

// The address the relay saw, and a few of the announced ones.
void EndpointImpl::add_punched_candidates(ProbeWait& p, const std::vector<Udp::endpoint>& addrs) {
    if (addrs.empty()) return;
    if (!p.observed) p.observed = addrs.front();
    std::size_t announced = std::count_if(p.candidates.begin(), p.candidates.end(),
                                          [&](const auto& a) { return a != p.observed; });
    for (const auto& a : addrs) {
        if (contains(p.candidates, a) || p.candidates.size() >= kMaxCandidates) continue;
        if (a != p.observed && announced++ >= kMaxAnnouncedProbed) continue;
        p.candidates.push_back(a);
    }
}

// Rounds at growing intervals after `first_wait`, bounded in count; ends at the first answer
// (to this session, or any proof of a direct path to the peer since it opened).
asio::awaitable<std::optional<ProvenPath>> EndpointImpl::run_probes(std::uint64_t nonce,
                                                                    Clock::duration first_wait,
                                                                    Clock::time_point deadline,
                                                                    Repunch repunch) {
    auto self = shared_from_this();
    auto answer = [&]() -> std::optional<ProvenPath> {
        auto it = probes_.find(nonce);
        if (it == probes_.end()) return std::nullopt;
        if (it->second.answer) return it->second.answer;
        auto proven = proven_.find(it->second.target);
        if (proven != proven_.end() && proven->second.when >= it->second.opened)
            return proven->second;
        return std::nullopt;
    };
    auto next = Clock::now() + first_wait;
    auto next_punch = next + kRepunchInterval;
    Clock::duration interval = kFirstProbeInterval;
    int rounds = 0;
    bool held = false;
    while (!answer() && probes_.count(nonce) && !closing_ && Clock::now() < deadline) {
        if (repunch == Repunch::Yes && Clock::now() >= next_punch) {
            request_punch(probes_[nonce].target);
            next_punch = Clock::now() + kRepunchInterval;
        }
        if (rounds == 0 && !held && probes_[nonce].scout == Scout::Answered &&
            probes_[nonce].defer_to_opener) {
            held = true;
            next += kNearRouterWait;
            continue;
        }
        if (rounds < kMaxProbeRounds && Clock::now() >= next) {
            send_round(probes_[nonce]);
            ++rounds;
            next = Clock::now() + interval;
            interval = std::min<Clock::duration>(2 * interval, kMaxProbeInterval);
        }
        auto wake = rounds < kMaxProbeRounds ? std::min(deadline, next) : deadline;
        co_await route_signal_.wait_until(repunch == Repunch::Yes ? std::min(wake, next_punch)
                                                                  : wake);
    }
    auto result = answer();
    probes_.erase(nonce);
    co_return result;
}

// A lookup nobody waits for: the relay's answer is dropped, its punch request to the peer is not.
void EndpointImpl::request_punch(const PublicKey& peer) {
    for (const auto& r : relays_)
        if (r.registered && r.addr) send_to(*r.addr, proto::encode(proto::Lookup{peer, 0}));
}

// Asked by a relay to punch: open our own router at once with probes that die on the way, then
// probe in full once the dialler's probes have had time to open its side.
void EndpointImpl::punch_toward(const PublicKey& peer, const std::vector<Udp::endpoint>& addrs) {
    if (closing_ || addrs.empty() || peer == key()) return;
    probe_budget_.punched(peer, Clock::now());
    if (ProbeWait* p = session_toward(peer)) {
        if (p->punched)
            add_punched_candidates(*p, addrs);
        else
            add_candidates(*p, addrs);
        return;
    }
    auto nonce = open_probe(peer, {});
    if (!nonce) return;
    ProbeWait& p = probes_[*nonce];
    p.punched = true;
    add_punched_candidates(p, addrs);
    asio::co_spawn(strand, punched_probes(*nonce), asio::detached);
}

asio::awaitable<void> EndpointImpl::punched_probes(std::uint64_t nonce) {
    auto self = shared_from_this();
    auto started = Clock::now();
    const bool openers = co_await scout_allows_openers(nonce);
    for (int i = 0; openers && i < kOpenerRounds && !closing_; ++i) {
        auto it = probes_.find(nonce);
        if (it == probes_.end() || it->second.answer) break;
        send_probe(it->second, *it->second.observed, kOpenerTtl);
        co_await pause(kOpenerInterval);
    }
    auto wait = std::clamp<Clock::duration>(2 * relay_rtt(), kMinPunchedWait, kMaxPunchedWait);
    auto spent = Clock::now() - started;
    co_await run_probes(nonce, wait > spent ? wait - spent : Clock::duration{},
                        started + wait + kDirectWait);
}

// Sends a scout as far as the openers would go, toward the relay-observed address's discard port,
// and waits a little for what comes back: "time exceeded" from a router on the way (the openers
// are safe), "port unreachable" from the peer's own address (they are not), or nothing.
asio::awaitable<bool> EndpointImpl::scout_allows_openers(std::uint64_t nonce) {
    auto it = probes_.find(nonce);
    if (it == probes_.end() || !it->second.observed) co_return false;
    send_scout(it->second);
    auto until = Clock::now() + kScoutWait;
    while (!closing_ && Clock::now() < until) {
        it = probes_.find(nonce);
        if (it == probes_.end() || it->second.scout != Scout::Pending) break;
        co_await route_signal_.wait_until(until);
    }
    it = probes_.find(nonce);
    co_return it != probes_.end() && it->second.scout != Scout::Answered;
}

void EndpointImpl::send_scout(ProbeWait& p) {
    static constexpr std::uint8_t kNothing[1] = {0};
    if (!p.observed) return;
    const Udp::endpoint scouted(p.observed->address(), kScoutPort);
    if (p.punched && !probe_budget_.take(p.target, scouted, ProbeBudget::Seen::ByRelay,
                                         sizeof kNothing, Clock::now()))
        return;
    p.scout = Scout::Pending;
    send_to(scouted, kNothing, kOpenerTtl);
}

// The dialler scouts the peer's relay-observed address too. When the peer is behind a router
// (the relay saw it elsewhere than it says it is) that our probes reach and that answers, that
// router would keep a record of a probe of ours that came before the peer's opener, and then move
// the peer's mapping toward us: our first probes wait for the opener.
void EndpointImpl::scout_peer(ProbeWait& p, const LookupOutcome& found) {
    if (found.addresses.empty() || relays_.empty()) return;
    p.observed = found.addresses.front();
    p.defer_to_opener = !found.peer_public;
    send_scout(p);
}

// An ICMP error for something we sent. Only scouts' are of use: they tell whether our openers (or
// a dialler's first probes) would reach the peer's router, and whether it answers.
void EndpointImpl::on_icmp(const Udp::endpoint& destination, const asio::ip::address& offender,
                           std::uint8_t type) {
    constexpr std::uint8_t kUnreachable = 3, kTimeExceeded = 11;
    if (destination.port() != kScoutPort) return;
    for (auto& [nonce, p] : probes_) {
        if (p.scout != Scout::Pending || !p.observed ||
            p.observed->address() != destination.address())
            continue;
        if (type == kTimeExceeded) p.scout = Scout::Transit;
        if (type == kUnreachable && offender == destination.address()) p.scout = Scout::Answered;
    }
    route_signal_.notify();
}

asio::awaitable<void> EndpointImpl::triggered_probes(std::uint64_t nonce) {
    co_await run_probes(nonce, Clock::duration{}, Clock::now() + kUpgradeWindow);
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
    if (ProbeWait* p = session_toward(peer)) {
        if (contains(p->candidates, from) || p->candidates.size() >= kMaxCandidates) return;
        p->candidates.push_back(from);
        send_probe(*p, from);
        return;
    }
    bool relayed = std::any_of(alive_.begin(), alive_.end(), [&](const auto& entry) {
        const auto& c = entry.second;
        return !c->dead() && c->relayed() && c->established() && c->peer() == peer;
    });
    if (!relayed) return;
    if (auto nonce = open_probe(peer, {from})) {
        send_round(probes_[*nonce]);
        asio::co_spawn(strand, triggered_probes(*nonce), asio::detached);
    }
}

void EndpointImpl::on_probe_ack(const proto::ProbeAck& ack, const Udp::endpoint& from) {
    auto it = probes_.find(ack.nonce);
    if (it == probes_.end() || it->second.target != ack.responder) return;
    auto now = Clock::now();
    ProvenPath path{from, now - it->second.last_sent, now};
    if (!it->second.answer) it->second.answer = path;
    route_signal_.notify();
    path_proven(ack.responder, path);
}

void EndpointImpl::path_proven(const PublicKey& peer, const ProvenPath& path) {
    if (!proven_.count(peer) && proven_.size() >= kMaxProvenPaths) {
        auto oldest = std::min_element(proven_.begin(), proven_.end(), [](auto& a, auto& b) {
            return a.second.when < b.second.when;
        });
        proven_.erase(oldest);
    }
    proven_[peer] = path;
    std::vector<std::shared_ptr<ConnImpl>> conns;
    for (const auto& [p, c] : alive_)
        if (!c->dead() && c->peer() == peer) conns.push_back(c);
    for (const auto& c : conns) c->direct_answered(path.addr);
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
            auto wait = relays_.empty() ? Clock::duration{} : dialler_wait(found.rtt);
            if (auto nonce = open_probe(peer, found.addresses)) {
                scout_peer(probes_[*nonce], found);
                auto direct = co_await run_probes(*nonce, wait,
                                                  std::min(deadline, Clock::now() + kDirectWait),
                                                  relays_.empty() ? Repunch::No : Repunch::Yes);
                if (direct) co_return RouteChoice{Route{direct->addr, std::nullopt}, direct->rtt};
            }
            forget_lan_answer(peer);
        }
        if (!found.relays_with_peer.empty() && !closing_) {
            log::info(kLogTarget, "p2p: no direct path to {} yet; relaying", short_hex(peer));
            co_return RouteChoice{Route{*relays_[found.relays_with_peer.front()].addr, peer},
                                  2 * found.rtt};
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
    if (auto it = proven_.find(*peer);
        it != proven_.end() && Clock::now() - it->second.when < kDirectQuiet) {
        conn->direct_answered(it->second.addr);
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
    if (auto nonce = open_probe(peer, found.addresses)) {
        scout_peer(probes_[*nonce], found);
        co_await run_probes(*nonce, dialler_wait(found.rtt), Clock::now() + kUpgradeWindow,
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
    auto quiet = Clock::now() - c.last_direct();
    if (!peer || quiet < kDirectQuiet) return;
    auto relay = relay_route_for(*peer);
    if (!relay) return;
    auto& nonce = watch_probes_[&c];
    if (quiet >= kDirectLost) {
        probes_.erase(nonce);
        watch_probes_.erase(&c);
        c.fall_back(*relay);
        asio::co_spawn(strand, upgrade_loop(c.weak_from_this()), asio::detached);
        return;
    }
    if (!probes_.count(nonce)) {
        auto opened = open_probe(*peer, {});
        if (!opened) return;
        nonce = *opened;
        probes_[nonce].watch = true;
    }
    ProbeWait& p = probes_[nonce];
    p.candidates = {c.route().remote};
    send_round(p);
}

}  // namespace veltrock::p2p::detail
