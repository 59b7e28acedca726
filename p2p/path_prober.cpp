#include "p2p/path_prober.h"

#include <gnutls/crypto.h>

#include <algorithm>

#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

namespace {

bool contains(const std::vector<Udp::endpoint>& list, const Udp::endpoint& e) {
    return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

void PathProber::add_candidates(ProbeWait& p, const std::vector<Udp::endpoint>& addrs) {
    for (const auto& a : addrs)
        if (p.candidates.size() < kMaxCandidates && !contains(p.candidates, a))
            p.candidates.push_back(a);
}

PathProber::PathProber(DatagramSink& out, RelayClient& relays, Signal& routes,
                       const PublicKey& self)
    : out_(out), relays_(relays), routes_(routes), self_(self) {}

// Wakes early when the endpoint closes, so that no waiting task keeps it alive.
asio::awaitable<void> PathProber::pause(Clock::duration d) {
    auto until = Clock::now() + d;
    while (!stopped_ && Clock::now() < until) co_await routes_.wait_until(until);
}

std::optional<std::uint64_t> PathProber::open(const PublicKey& peer,
                                              const std::vector<Udp::endpoint>& addrs,
                                              Clock::time_point now) {
    if (stopped_ || probes_.size() >= kMaxProbeSessions) return std::nullopt;
    std::uint64_t nonce = 0;
    while (nonce == 0 || probes_.count(nonce))
        if (gnutls_rnd(GNUTLS_RND_RANDOM, &nonce, sizeof nonce) != 0)
            throw Error("no random numbers");
    ProbeWait& p = probes_[nonce];
    p.target = peer;
    p.opened = now;
    add_candidates(p, addrs);
    p.packet = proto::encode(proto::Probe{peer, self_, nonce});
    return nonce;
}

PathProber::ProbeWait* PathProber::session_toward(const PublicKey& peer) {
    for (auto& [nonce, p] : probes_)
        if (p.target == peer && p.cause != ProbeCause::Watch) return &p;
    return nullptr;
}

void PathProber::send_round(ProbeWait& p, Clock::time_point now, int ttl) {
    for (const auto& a : p.candidates) send_probe(p, a, now, ttl);
    p.last_sent = now;
}

// A punched session's probes go only as far as the probe budget pays for them.
void PathProber::send_probe(ProbeWait& p, const Udp::endpoint& to, Clock::time_point now, int ttl) {
    if (p.cause == ProbeCause::Punched) {
        auto seen = to == p.observed ? ProbeBudget::Seen::ByRelay : ProbeBudget::Seen::Announced;
        if (!probe_budget_.take(p.target, to, seen, p.packet.size(), now)) return;
    }
    out_.send_to(to, p.packet, ttl);
}

// The address the relay saw, and a few of the announced ones.
void PathProber::add_punched_candidates(ProbeWait& p, const std::vector<Udp::endpoint>& addrs) {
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

// This session's answer, or any proof of a direct path to the peer since it opened.
std::optional<ProvenPath> PathProber::answer(std::uint64_t nonce) const {
    auto it = probes_.find(nonce);
    if (it == probes_.end()) return std::nullopt;
    if (it->second.answer) return it->second.answer;
    auto proven = proven_.find(it->second.target);
    if (proven != proven_.end() && proven->second.when >= it->second.opened) return proven->second;
    return std::nullopt;
}

// Rounds are bounded in count; the session ends at the first answer.
asio::awaitable<std::optional<ProvenPath>> PathProber::run(std::uint64_t nonce,
                                                           Clock::duration first_wait,
                                                           Clock::time_point deadline,
                                                           Repunch repunch) {
    auto next = Clock::now() + first_wait;
    auto next_punch = next + kRepunchInterval;
    Clock::duration interval = kFirstProbeInterval;
    int rounds = 0;
    bool held = false;
    while (!answer(nonce) && probes_.count(nonce) && !stopped_ && Clock::now() < deadline) {
        if (repunch == Repunch::Yes && Clock::now() >= next_punch) {
            relays_.request_punch(probes_[nonce].target);
            next_punch = Clock::now() + kRepunchInterval;
        }
        if (rounds == 0 && !held && probes_[nonce].scout == Scout::Answered &&
            probes_[nonce].first_probes == FirstProbes::AfterOpener) {
            held = true;
            next += kNearRouterWait;
            continue;
        }
        if (rounds < kMaxProbeRounds && Clock::now() >= next) {
            send_round(probes_[nonce], Clock::now());
            ++rounds;
            next = Clock::now() + interval;
            interval = std::min<Clock::duration>(2 * interval, kMaxProbeInterval);
        }
        auto wake = rounds < kMaxProbeRounds ? std::min(deadline, next) : deadline;
        co_await routes_.wait_until(repunch == Repunch::Yes ? std::min(wake, next_punch) : wake);
    }
    auto result = answer(nonce);
    probes_.erase(nonce);
    co_return result;
}

// Asked by a relay to punch: open our own router at once with probes that die on the way (run by
// run_punched), then probe in full once the dialler's probes have had time to open its side.
std::optional<std::uint64_t> PathProber::punch_toward(const PublicKey& peer,
                                                      const std::vector<Udp::endpoint>& addrs,
                                                      Clock::time_point now) {
    if (stopped_ || addrs.empty() || peer == self_) return std::nullopt;
    probe_budget_.punched(peer, now);
    if (ProbeWait* p = session_toward(peer)) {
        if (p->cause == ProbeCause::Punched)
            add_punched_candidates(*p, addrs);
        else
            add_candidates(*p, addrs);
        return std::nullopt;
    }
    auto nonce = open(peer, {}, now);
    if (!nonce) return std::nullopt;
    ProbeWait& p = probes_[*nonce];
    p.cause = ProbeCause::Punched;
    add_punched_candidates(p, addrs);
    return nonce;
}

asio::awaitable<void> PathProber::run_punched(std::uint64_t nonce) {
    const Clock::time_point started = Clock::now();
    if (co_await scout_allows_openers(nonce)) co_await send_openers(nonce);
    auto wait = std::clamp<Clock::duration>(2 * relays_.rtt(), kMinPunchedWait, kMaxPunchedWait);
    auto spent = Clock::now() - started;
    co_await run(nonce, wait > spent ? wait - spent : Clock::duration{},
                 started + wait + kDirectWait);
}

asio::awaitable<void> PathProber::send_openers(std::uint64_t nonce) {
    for (int i = 0; i < kOpenerRounds && !stopped_; ++i) {
        auto it = probes_.find(nonce);
        if (it == probes_.end() || it->second.answer) break;
        send_probe(it->second, *it->second.observed, Clock::now(), kOpenerTtl);
        co_await pause(kOpenerInterval);
    }
}

// Sends a scout as far as the openers would go, toward the relay-observed address's discard port,
// and waits a little for what comes back: "time exceeded" from a router on the way (the openers
// are safe), "port unreachable" from the peer's own address (they are not), or nothing.
asio::awaitable<bool> PathProber::scout_allows_openers(std::uint64_t nonce) {
    auto it = probes_.find(nonce);
    if (it == probes_.end() || !it->second.observed) co_return false;
    send_scout(it->second, Clock::now());
    auto until = Clock::now() + kScoutWait;
    while (!stopped_ && Clock::now() < until) {
        it = probes_.find(nonce);
        if (it == probes_.end() || it->second.scout != Scout::Pending) break;
        co_await routes_.wait_until(until);
    }
    it = probes_.find(nonce);
    co_return it != probes_.end() && it->second.scout != Scout::Answered;
}

void PathProber::send_scout(ProbeWait& p, Clock::time_point now) {
    static constexpr std::uint8_t kNothing[1] = {0};
    if (!p.observed) return;
    const Udp::endpoint scouted(p.observed->address(), kScoutPort);
    if (p.cause == ProbeCause::Punched &&
        !probe_budget_.take(p.target, scouted, ProbeBudget::Seen::ByRelay, sizeof kNothing, now))
        return;
    p.scout = Scout::Pending;
    out_.send_to(scouted, kNothing, kOpenerTtl);
}

// The dialler scouts the peer's relay-observed address too. When the peer is behind a router
// (the relay saw it elsewhere than it says it is) that our probes reach and that answers, that
// router would keep a record of a probe of ours that came before the peer's opener, and then move
// the peer's mapping toward us: our first probes wait for the opener.
void PathProber::scout_peer(std::uint64_t nonce, const LookupOutcome& found,
                            Clock::time_point now) {
    ProbeWait& p = probes_[nonce];
    if (found.addresses.empty() || relays_.empty()) return;
    p.observed = found.addresses.front();
    p.first_probes =
        found.reach == PeerReach::Public ? FirstProbes::OnTime : FirstProbes::AfterOpener;
    send_scout(p, now);
}

// Only scouts' errors are of use: they tell whether our openers (or a dialler's first probes)
// would reach the peer's router, and whether it answers.
void PathProber::on_icmp(const Udp::endpoint& destination, const asio::ip::address& offender,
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
    routes_.notify();
}

PathProber::Triggered PathProber::extend_session(const PublicKey& peer, const Udp::endpoint& from,
                                                 Clock::time_point now) {
    ProbeWait* p = session_toward(peer);
    if (!p) return Triggered::NoSession;
    if (!contains(p->candidates, from) && p->candidates.size() < kMaxCandidates) {
        p->candidates.push_back(from);
        send_probe(*p, from, now);
    }
    return Triggered::Taken;
}

std::optional<std::uint64_t> PathProber::open_triggered(const PublicKey& peer,
                                                        const Udp::endpoint& from,
                                                        Clock::time_point now) {
    auto nonce = open(peer, {from}, now);
    if (nonce) send_round(probes_[*nonce], now);
    return nonce;
}

void PathProber::received(const Udp::endpoint& from, std::size_t bytes, Clock::time_point now) {
    probe_budget_.received(from, bytes, now);
}

std::optional<ProvenPath> PathProber::on_probe_ack(const proto::ProbeAck& ack,
                                                   const Udp::endpoint& from,
                                                   Clock::time_point now) {
    auto it = probes_.find(ack.nonce);
    if (it == probes_.end() || it->second.target != ack.responder) return std::nullopt;
    ProvenPath path{from, now - it->second.last_sent, now};
    if (!it->second.answer) it->second.answer = path;
    routes_.notify();
    path_proven(ack.responder, path);
    return path;
}

// A full table forgets its oldest path first.
void PathProber::path_proven(const PublicKey& peer, const ProvenPath& path) {
    if (!proven_.count(peer) && proven_.size() >= kMaxProvenPaths) {
        auto oldest = std::min_element(proven_.begin(), proven_.end(), [](auto& a, auto& b) {
            return a.second.when < b.second.when;
        });
        proven_.erase(oldest);
    }
    proven_[peer] = path;
}

void PathProber::watch(const ConnImpl* conn, const PublicKey& peer, const Udp::endpoint& remote,
                       Clock::time_point now) {
    auto& nonce = watch_probes_[conn];
    if (!probes_.count(nonce)) {
        auto opened = open(peer, {}, now);
        if (!opened) return;
        nonce = *opened;
        probes_[nonce].cause = ProbeCause::Watch;
    }
    ProbeWait& p = probes_[nonce];
    p.candidates = {remote};
    send_round(p, now);
}

void PathProber::stop_watch(const ConnImpl* conn) {
    auto it = watch_probes_.find(conn);
    if (it == watch_probes_.end()) return;
    probes_.erase(it->second);
    watch_probes_.erase(it);
}

std::optional<ProvenPath> PathProber::proven(const PublicKey& peer, Clock::time_point now,
                                             Clock::duration within) const {
    auto it = proven_.find(peer);
    if (it == proven_.end() || now - it->second.when >= within) return std::nullopt;
    return it->second;
}

std::optional<Clock::duration> PathProber::proven_rtt(const Udp::endpoint& addr,
                                                      Clock::time_point now,
                                                      Clock::duration within) const {
    for (const auto& [key, path] : proven_)
        if (path.addr == addr && now - path.when < within) return path.rtt;
    return std::nullopt;
}

}  // namespace veltrock::p2p::detail
