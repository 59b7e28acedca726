// Several peers of one game in one process, each running whole session frames (tick_session):
// a host (player 0, its guests' peer ids bound as a started game binds them) and guests (built
// as from Start), each with scripted LocalControls and frames of its own lengths.
//
// Manual mode: the in-process star (MemoryStar) carries the traffic, delivered every 2 ms of
// simulated time; the session clock is a fake one the rig moves; every peer's pump record is
// cycled by hand (pump_cycle) on that simulated time, optionally running fast or slow.
// Real mode: the real roles (start_net, join_net) on 127.0.0.1 with the test's NetSettings, real
// pump threads and real time, bounded by a generous hang limit. No window in either mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/session/tests/joiner_lobby.h"
#include "net/tests/memory_star.h"
#include "p2p/endpoint.h"

namespace veltrock::session::testing {

enum class RigMode : std::uint8_t { Manual, Real };

class GuestLobby;
class HostLobby;
struct LobbyState;
class PeerRig;

// Builds the game through the lobby stand-ins instead: the host lists the guests' Joins (one
// guest at a time, so names[i] plays as player i), measures pings (real mode), then
// start_hosted_game picks the delay and every guest builds its session from its Start.
// `before_start` may change the lobby (or the star) just before the start; a guest that never
// gets its Start has no session.
struct HostedStart {
    std::function<void(LobbyState&, PeerRig&)> before_start;
    unsigned ping_rounds = 3;
};

// How one peer's frames and pump run.
struct PeerPace {
    std::vector<double> frames{1.0 / 60.0};  // frame lengths in seconds, cycled (manual mode)
    double pump_speed = 1.0;                 // the pump clock's speed factor (manual mode)
};

class PeerRig {
  public:
    // Sets a peer's controls before each of its frames.
    using ControlsScript = std::function<void(std::uint8_t player, const Session&, LocalControls&)>;
    using FrameHook = std::function<void(std::uint8_t player, Session&)>;

    // names[0] is the host; manual mode ignores `settings`.
    PeerRig(RigMode mode, std::vector<std::string> names, std::uint64_t delay,
            net::NetSettings settings = {});
    PeerRig(RigMode mode, std::vector<std::string> names, HostedStart start,
            net::NetSettings settings = {});
    ~PeerRig();
    PeerRig(const PeerRig&) = delete;
    PeerRig& operator=(const PeerRig&) = delete;

    RigMode mode() const { return mode_; }
    std::size_t size() const { return sessions_.size(); }
    bool has(std::uint8_t player) const {
        return player < sessions_.size() && sessions_[player].has_value();
    }
    Session& peer(std::uint8_t player) { return *sessions_.at(player); }
    LocalControls& controls(std::uint8_t player) { return controls_.at(player); }
    PeerPace& pace(std::uint8_t player) { return paces_.at(player); }
    // The peer id of a player's connection (0 for the host).
    net::PeerId peer_id(std::uint8_t player) const { return peer_ids_.at(player); }
    // Manual mode only.
    net::testing::MemoryStar& star() { return *star_; }

    // The player leaves: its session ends as the menus end it (its handle says goodbye).
    void leave(std::uint8_t player) { sessions_.at(player).reset(); }
    // Puts a session in as player `player`'s (a joiner's), reached at `peer`; manual mode gives
    // it a pump record.
    void add(std::uint8_t player, Session session, net::PeerId peer);

    // A new guest joins the running game as `name` (real mode: with the host's code, a
    // JoinerLobby once connected; manual: a new guest of the star); its session enters the rig
    // as its player once the join state is in. Each real guest's endpoint has test switches of
    // its own, returned (none in manual mode). `apart` (real mode): the joiner's lobby, and so the
    // building of its session, runs on a thread of its own, as in a process of its own, so that
    // the others' frames go on however long it takes. `build_delay` (real mode): the joiner's
    // session build first sleeps this long, as on a slow machine.
    std::shared_ptr<p2p::TestSwitches> join(const std::string& name, bool apart = false,
                                            std::chrono::milliseconds build_delay = {});
    // Real mode: the player's endpoint drops every packet from now on (it vanishes).
    void cut(std::uint8_t player) { switches_.at(player)->drop_all = true; }
    // The joiners still waiting for their join state, and those that failed.
    std::size_t joining() const { return joiners_.size(); }
    std::vector<std::string> join_failures;
    // Per joined player: the start ticks of the input-log chunks its join received (its last join).
    std::map<std::uint8_t, std::vector<std::uint64_t>> join_chunks;
    // The lobby's worst ping and the delay the start chose (hosted start).
    std::vector<std::uint32_t> lobby_pings;
    std::uint64_t chosen_delay = 0;
    // The host's friend code (real mode).
    const std::string& code() const { return code_; }

    // Manual: runs 2 ms slots of simulated time (pump cycles, due frames, one delivery each) for
    // `seconds`. Real: frames of every peer for `seconds` of real time.
    void run_for(double seconds);
    // As run_for until `done` holds (checked after every slot or frame round) or `limit` seconds
    // have passed; whether it held.
    bool run_until(const std::function<bool()>& done, double limit);
    // Whether every peer with a session has stepped up to `tick`.
    bool all_reached(std::uint64_t tick) const;

    // The chance that one delivery round loses every datagram it carries (manual mode).
    double datagram_loss = 0.0;
    ControlsScript script;
    FrameHook after_frame;
    // Simulated (manual) or real seconds run so far.
    double elapsed() const { return elapsed_; }

  private:
    void build_manual(const std::vector<std::string>& names, std::uint64_t delay);
    void build_real(const std::vector<std::string>& names, std::uint64_t delay,
                    net::NetSettings settings);
    void build_hosted_manual(const std::vector<std::string>& names, const HostedStart& start);
    void build_hosted_real(const std::vector<std::string>& names, const HostedStart& start,
                           net::NetSettings settings);
    void finish_build();
    void finish_hosted(HostLobby& host, std::vector<std::optional<GuestLobby>>& guests,
                       const HostedStart& start);
    bool waiting_guests(const std::vector<std::optional<GuestLobby>>& guests) const;
    void take_started(std::vector<std::optional<GuestLobby>>& guests);
    net::NetSettings guest_settings(std::uint8_t player);
    void poll_joiners();
    struct Joiner;
    // One poll of a joiner's lobby (apart: starts one, or takes a finished one's result).
    std::optional<Session> poll_lobby(Joiner& j);
    void manual_slot();
    void real_round();
    void frame(std::uint8_t player, float dt);

    struct Joiner {
        std::optional<net::NetHandle> connecting;  // until PeerConnected
        std::optional<JoinerLobby> lobby;
        std::shared_ptr<p2p::TestSwitches> switches;
        std::string name;
        net::PeerId peer = 0;  // manual mode
        bool apart = false;
        JoinSeams seams;
        std::future<std::optional<Session>> polling;  // apart: the lobby's poll under way
    };

    RigMode mode_;
    net::NetSettings settings_;
    std::string code_;
    std::vector<std::shared_ptr<p2p::TestSwitches>> switches_;
    std::list<Joiner> joiners_;  // an apart joiner's poll holds on to its lobby
    std::optional<clock::FakeClock> clock_;
    std::unique_ptr<net::testing::MemoryStar> star_;
    std::vector<std::optional<Session>> sessions_;
    std::vector<net::PeerId> peer_ids_;
    std::vector<LocalControls> controls_;
    std::vector<PeerPace> paces_;
    std::vector<double> next_frame_;        // manual: simulated second of the next frame
    std::vector<std::size_t> frame_index_;  // manual: which of PeerPace::frames comes next
    std::vector<Instant> last_frame_;       // real: when the last frame ran
    std::mt19937 rng_{20261216};
    double elapsed_ = 0.0;
};

}  // namespace veltrock::session::testing
