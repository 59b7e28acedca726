// Probe sessions toward peers' candidate addresses, the relays' punch requests, scouts toward a
// peer's router, and the direct paths the probes have proven. Strand only (the endpoint's);
// handlers take the time, the coroutines read the clock, and the endpoint keeps itself alive
// while they run.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "p2p/probe_budget.h"
#include "p2p/relay_client.h"
#include "p2p/strand.h"

namespace veltrock::p2p::detail {

class ConnImpl;

// A direct path to a peer that answered one of our probes, with that probe's round trip.
struct ProvenPath {
    Udp::endpoint addr;
    Clock::duration rtt{};
    Clock::time_point when{};
};

// Whether a probe session asks the relays to punch again while it goes unanswered.
enum class Repunch : std::uint8_t { No, Yes };

class PathProber {
  public:
    // Whether a triggered check was taken by a session already probing toward the peer.
    enum class Triggered : std::uint8_t { NoSession, Taken };

    // `routes` wakes the sessions' waits and is notified when an answer or a scout's report comes.
    PathProber(DatagramSink& out, RelayClient& relays, Signal& routes, const PublicKey& self);
    PathProber(const PathProber&) = delete;
    PathProber& operator=(const PathProber&) = delete;

    // The endpoint closes: no session opens, and the running ones end at their next wake-up.
    void stop() { stopped_ = true; }

    // A session toward `peer` at `addrs`, opened at `now`: its nonce; none when too many are open.
    [[nodiscard]] std::optional<std::uint64_t> open(const PublicKey& peer,
                                                    const std::vector<Udp::endpoint>& addrs,
                                                    Clock::time_point now);
    // A dialler's: scouts the relay-observed address of `found`, when there are relays.
    void scout_peer(std::uint64_t nonce, const LookupOutcome& found, Clock::time_point now);
    // Rounds at growing intervals after `first_wait`, until an answer or `deadline`; closes the
    // session and gives the path it proved. `repunch`: ask the relays to punch again meanwhile.
    asio::awaitable<std::optional<ProvenPath>> run(std::uint64_t nonce, Clock::duration first_wait,
                                                   Clock::time_point deadline,
                                                   Repunch repunch = Repunch::No);
    // A relay asks us to punch toward `peer` at `addrs`: a new session to run_punched(), if any.
    [[nodiscard]] std::optional<std::uint64_t> punch_toward(const PublicKey& peer,
                                                            const std::vector<Udp::endpoint>& addrs,
                                                            Clock::time_point now);
    asio::awaitable<void> run_punched(std::uint64_t nonce);
    // The peer reached us from `from`: probed there at once if a session is open toward it, within
    // the session's bound on candidates.
    [[nodiscard]] Triggered extend_session(const PublicKey& peer, const Udp::endpoint& from,
                                           Clock::time_point now);
    // A session probing `from` at once (its nonce, to run), for a peer with no session.
    [[nodiscard]] std::optional<std::uint64_t> open_triggered(const PublicKey& peer,
                                                              const Udp::endpoint& from,
                                                              Clock::time_point now);

    // `bytes` of a probe or its answer came from `from`.
    void received(const Udp::endpoint& from, std::size_t bytes, Clock::time_point now);
    // An answer to one of our probes: the path it proves, now also the peer's proven path.
    [[nodiscard]] std::optional<ProvenPath> on_probe_ack(const proto::ProbeAck& ack,
                                                         const Udp::endpoint& from,
                                                         Clock::time_point now);
    // An ICMP error of `type` from `offender`, for something we sent to `destination`.
    void on_icmp(const Udp::endpoint& destination, const asio::ip::address& offender,
                 std::uint8_t type);

    // Probes `conn`'s direct path to `peer` at `remote` with a session kept for it.
    void watch(const ConnImpl* conn, const PublicKey& peer, const Udp::endpoint& remote,
               Clock::time_point now);
    void stop_watch(const ConnImpl* conn);

    // The peer's proven path, if proven less than `within` before `now`.
    [[nodiscard]] std::optional<ProvenPath> proven(const PublicKey& peer, Clock::time_point now,
                                                   Clock::duration within) const;
    // The round trip of a path proven to `addr` less than `within` before `now`.
    [[nodiscard]] std::optional<Clock::duration> proven_rtt(const Udp::endpoint& addr,
                                                            Clock::time_point now,
                                                            Clock::duration within) const;
    [[nodiscard]] std::size_t sessions() const { return probes_.size(); }

  private:
    // What a scout toward the peer's router found: whether our openers would reach it.
    enum class Scout : std::uint8_t { None, Pending, Transit, Answered };
    // Why a session probes: for a connection of ours (or a peer that probed us); at a relay's punch
    // request, every probe paid for from the probe budget; or to keep an established direct path
    // checked, taking no new candidates.
    enum class ProbeCause : std::uint8_t { Ours, Punched, Watch };
    // Whether a dialler's first probes go on time, or wait for the peer's opener when the scout
    // finds the peer's router answering.
    enum class FirstProbes : std::uint8_t { OnTime, AfterOpener };
    // One probe nonce in flight toward a peer's candidate addresses.
    struct ProbeWait {
        PublicKey target;
        std::vector<Udp::endpoint> candidates;
        std::vector<std::uint8_t> packet;
        Clock::time_point last_sent{};
        Clock::time_point opened{};
        std::optional<ProvenPath> answer;
        ProbeCause cause = ProbeCause::Ours;
        // Where the relay saw the peer: for a punched session, the first of the addresses it gave.
        std::optional<Udp::endpoint> observed;
        Scout scout = Scout::None;
        FirstProbes first_probes = FirstProbes::OnTime;
    };

    static void add_candidates(ProbeWait& p, const std::vector<Udp::endpoint>& addrs);
    ProbeWait* session_toward(const PublicKey& peer);
    std::optional<ProvenPath> answer(std::uint64_t nonce) const;
    void send_round(ProbeWait& p, Clock::time_point now, int ttl = 0);
    void send_probe(ProbeWait& p, const Udp::endpoint& to, Clock::time_point now, int ttl = 0);
    void add_punched_candidates(ProbeWait& p, const std::vector<Udp::endpoint>& addrs);
    asio::awaitable<bool> scout_allows_openers(std::uint64_t nonce);
    asio::awaitable<void> send_openers(std::uint64_t nonce);
    void send_scout(ProbeWait& p, Clock::time_point now);
    void path_proven(const PublicKey& peer, const ProvenPath& path);
    asio::awaitable<void> pause(Clock::duration d);

    DatagramSink& out_;
    RelayClient& relays_;
    Signal& routes_;
    const PublicKey self_;
    bool stopped_ = false;
    std::map<std::uint64_t, ProbeWait> probes_;
    ProbeBudget probe_budget_;
    std::map<PublicKey, ProvenPath> proven_;
    std::map<const ConnImpl*, std::uint64_t> watch_probes_;
};

}  // namespace veltrock::p2p::detail
