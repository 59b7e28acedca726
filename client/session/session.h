// The running game of one peer (`Session`): the simulation, the lockstep bookkeeping (names,
// player-event log, pending inputs, input log, state hashes), the optional network handle, the
// controls pump and the two view snapshots the views interpolate between. One engine resource,
// used on the game thread only; the pump record is the only state shared with another thread.
//
// Ticks are Sim::tick values (the next tick to be stepped); player ids are 0 to 99 (the host is
// 0), id + 100 is a player's rope buddy; instants come from the session clock (clock.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/session/clock.h"
#include "client/session/controls.h"
#include "client/session/controls_pump.h"
#include "client/session/heap_return.h"
#include "net/net.h"
#include "sim/sim.h"

namespace veltrock::session {

using net::PlayerEventKind;
using sim::TickInput;

// Log target of the session module.
inline constexpr std::string_view kLogTarget = "veltrock::session";
// Player ids are below this; id + kBuddyOffset is the player's rope buddy.
inline constexpr std::uint8_t kMaxPlayers = 100;
inline constexpr std::uint8_t kBuddyOffset = 100;
// A state hash is taken and exchanged every this many ticks.
inline constexpr std::uint64_t kHashInterval = 60;
// Own state hashes kept.
inline constexpr std::size_t kOwnHashesKept = 10;
// A remote input more than this many ticks past the reference tick is dropped; also the most
// ticks one call files or stamps.
inline constexpr std::uint64_t kRemoteHorizon = 600;
// The host marks players disconnected once one tick has waited longer than this.
inline constexpr std::chrono::milliseconds kStallLimit{3000};
// The longest the host keeps moving a joining or returning player's first tick on while nothing
// has come from it yet (its history is still on its way); then it is marked as any other.
inline constexpr std::chrono::seconds kAwaitLimit{120};
// A guest that has had no input from the host for this long takes the host as lost: far past the
// host's own stall limit and the connection's idle timeout, so only a host that has stopped
// sending while its connection lives (a stuck send side) comes to it.
inline constexpr std::chrono::seconds kHostSilenceLimit{20};
// Ticks between the host's current tick and a Left it schedules, on top of 3 x the input delay.
inline constexpr std::uint64_t kLeaveLeadTicks = 30;
// A guest steps only ticks below the host's newest input heard on the stream + this many. The
// host places every Joined, Back and Left at least kLeaveLeadTicks past the newest input it has
// sent, and on the stream before any later input of its own, so a tick below the bound has no
// such event still to come, however far the stream lags the datagrams.
inline constexpr std::uint64_t kStreamLeadTicks = kLeaveLeadTicks;
// Ticks between the host's current tick and a Joined or Back, on top of 3 x the input delay.
inline constexpr std::uint64_t kJoinLeadTicks = 150;
static_assert(kJoinLeadTicks >= kStreamLeadTicks, "a guest could step a Joined it has not heard");

// Tick arithmetic saturates.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A player who joins a running game: the most ticks of history (20 hours) a joiner takes,
// and what it shows when a game has run longer.
inline constexpr std::uint64_t kJoinTickLimit = 4'320'000;
inline constexpr std::string_view kJoinTooLongText = "Couldn't join: that game has run too long.";
// The refusals of a Join, in the lobby and during a game.
inline constexpr std::string_view kWrongVersionText =
    "Your game is a different version from the host's. Update to the same download.";
inline constexpr std::string_view kGameFullText = "That game is full.";
// Ticks of the input log per InputLog message.
inline constexpr std::size_t kInputLogChunkTicks = 2000;
// The name of a player who gave none.
inline constexpr std::string_view kDefaultPlayerName = "Player";

// A player's name as the game uses it: Unicode white space trimmed at both ends, the first 16
// code points, "Player" when nothing is left; invalid UTF-8 is replaced first. Shared by the
// host's join rules, the lobby and --name.
std::string player_name(std::string_view raw);

// Every session built in the process runs on the playground (the entry point's --playground).
extern std::atomic<bool> USE_PLAYGROUND;

// One player event at the tick it takes effect: the wire's record of it, so that the log travels
// in JoinState as it stands.
using PlayerEventEntry = net::ScheduledEvent;

// One item of one tick; position and rotation mean something only when present (not held).
struct ItemSnapshot {
    bool present = false;
    sim::Vec3 position;
    sim::Quat rotation;
    bool operator==(const ItemSnapshot&) const = default;
};

// A climber's body pose (feet position, unit rotation).
struct AvatarPose {
    sim::Vec3 position;
    sim::Quat rotation;
    bool operator==(const AvatarPose&) const = default;
};

// What the views read of one tick.
struct ViewSnapshot {
    std::vector<ItemSnapshot> items;                        // one per Sim::items entry, in order
    std::map<std::uint8_t, AvatarPose> poses;               // per climber id (0 to 199)
    std::map<std::uint64_t, std::vector<sim::Vec3>> ropes;  // rope id to node positions, head first
    bool operator==(const ViewSnapshot&) const = default;
};

// When the host started waiting on a tick (the stall watchdog).
struct StallStart {
    std::uint64_t tick = 0;
    Instant since;
    bool operator==(const StallStart&) const = default;
};

// Host: a player let in or back whose first input has not come yet (its history may still be on
// its way), since when and from which tick.
struct AwaitedPlayer {
    Instant since;
    std::uint64_t answered_tick = 0;
    bool operator==(const AwaitedPlayer&) const = default;
};

// A set of player ids as 256 bits, for the per-tick questions of the lockstep step.
struct PresentSet {
    std::array<std::uint64_t, 4> words{};

    bool contains(std::uint8_t id) const { return (words[id / 64] >> (id % 64)) & 1u; }
    void set(std::uint8_t id, bool on) {
        const std::uint64_t bit = std::uint64_t{1} << (id % 64);
        words[id / 64] = on ? (words[id / 64] | bit) : (words[id / 64] & ~bit);
    }
    bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
    // The ids, ascending.
    std::vector<std::uint8_t> ids() const;
};

// A player's status read from the event log: from the kind of its deciding entry (Joined and
// Back: present), or joining while its only entries lie after the tick asked about.
enum class PlayerStatus : std::uint8_t { None, Present, Disconnected, Gone, Joining };

// The player ids that occur in `entries`, ascending, no repeats.
std::set<std::uint8_t> event_player_ids(std::span<const PlayerEventEntry> entries);

// The local controls packed into a tick's input (yaw, pitch; movement, axes, held bits and the
// hook-mode bit while active), without the press bits: the caller adds those to one tick only.
TickInput pack_controls(const LocalControls& controls);

// How a joiner's session is built. The game always takes the defaults; a test rig changes them.
struct JoinSeams {
    // The controls pump starts before the world is built: the host waits on the joiner's inputs
    // from the join tick on no longer than kStallLimit, and a slow machine's build can take
    // longer than that and the join's lead. Off: the first networked frame starts it, or a test
    // gives the session a record it cycles by hand (a fake clock).
    bool early_pump = true;
    // Slept on the session clock before the build, as building the world takes that long on a
    // slow machine.
    std::chrono::milliseconds build_delay{0};
};

// Movable, not copyable; destroying it stops the pump, then releases the rest in a fixed order
// (the simulation, then the network handle, which says goodbye to the peers, then the records)
// and gives the freed heap back (give_back_free_heap); a moved-from session gives nothing back.
class Session {
  public:
    // A new game (the host's from the lobby, a guest's from Start, the backdrop with no names):
    // a Joined entry at tick 0 for each of the first 100 names, the k-th peer id bound to player
    // k + 1, ticks 0 to input_delay - 1 pre-filled with the zero input for every player, the local
    // input recorded from tick input_delay on.
    static Session create(std::optional<net::NetHandle> net, std::uint8_t local_player,
                          std::vector<std::string> names, std::uint64_t input_delay,
                          std::vector<net::PeerId> peers);
    // The construction shared with a player joining a running game: the level (the playground
    // without names or with USE_PLAYGROUND, else the mountain), the tick-0 Joined climbers of
    // `events` in log order, the snapshots, the next world id, the start instant.
    static Session build(std::optional<net::NetHandle> net, std::uint8_t local_player,
                         std::vector<std::string> names, std::vector<PlayerEventEntry> events,
                         std::uint64_t input_delay);
    // The session of a player joining a running game, from the join state: built from tick 0
    // with the state's names and delay, its log inserted, `inputs` (index = tick) filed and the
    // state's pending inputs over them; it files its own inputs from the join tick on and
    // catches up (catch_up_floor = the host's tick then); `buffered`, the events that came
    // before the join state, are handled last. With seams.early_pump its controls pump runs
    // from the start, its clock on the host's tick of the join state: while the world is built
    // it stamps the look-only inputs of catching up from the join tick on and sends them.
    static Session join_in_progress(net::NetHandle net, net::WireMsg::JoinState state,
                                    std::vector<std::vector<net::PlayerInput>> inputs,
                                    std::vector<net::NetEvent> buffered, JoinSeams seams = {});
    // Solo play: no network, player 0 named "You", input delay 0.
    static Session solo();
    // Items, climber poses and rope nodes of `sim`, read only.
    static ViewSnapshot snapshot(const sim::Sim& sim);
    // The same into an existing snapshot, reusing its storage.
    static void snapshot_into(const sim::Sim& sim, ViewSnapshot& out);

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // One lockstep tick, or none: false (and nothing changed) while a present player's input for
    // the tick is missing, or on a guest while the tick is not below host_stream_tick +
    // kStreamLeadTicks (an event for it may still be on the stream). Applies the tick's player events, steps the Sim, rolls the snapshots,
    // passes on the local climber's events and, in a networked game, takes and sends the state
    // hash every 60 ticks.
    [[nodiscard]] bool step();

    // Files the local input for every tick from next_local_tick through up_to (at most
    // kRemoteHorizon ticks per call), sending each with a network handle; the press bits go into
    // the first tick only and are cleared.
    void record_local_input(std::uint64_t up_to, LocalControls& controls);
    // Files one remote input; the first copy for a tick and player wins. Counts as contact.
    void insert_input(std::uint64_t tick, std::uint8_t player, TickInput input);
    // Reports the first mismatch of the session: failure text and one warning.
    void check_hash(std::uint64_t tick, std::uint64_t own, std::uint8_t player,
                    std::uint64_t theirs);

    // Files an event in tick order (after every entry of the same or an earlier tick); sends
    // nothing. Ids of 100 and above are not players and are not filed.
    void insert_event(std::uint64_t tick, std::uint8_t player, PlayerEventKind kind);
    // The players whose status at `tick` is present, ascending.
    std::vector<std::uint8_t> present_players_at(std::uint64_t tick) const;
    PresentSet present_set_at(std::uint64_t tick) const;

    // The tick remote ticks are measured from: on the host the later of the current tick and the
    // next local input tick; on a guest the largest of the current tick, catch_up_floor and the
    // newest input tick of player 0.
    std::uint64_t remote_reference_tick() const;
    // Whether a remote tick lies more than kRemoteHorizon ticks past the reference tick.
    bool beyond_remote_horizon(std::uint64_t tick) const;
    // The player's name, or the empty text for an id without one.
    std::string_view name_of(std::uint8_t player) const;
    std::uint64_t current_tick() const { return sim.tick; }
    bool is_host() const { return local_player == 0; }

    // Membership (host decides, every peer files and applies at the event's tick).
    // The status of the player's last entry in the whole log, scheduled ones included.
    PlayerStatus latest_status(std::uint8_t player) const;
    // The status of the player's last entry at or before `tick`; joining when none has taken
    // effect yet but a Joined lies ahead.
    PlayerStatus status_at(std::uint8_t player, std::uint64_t tick) const;
    // insert_event, then (with a network handle) the event to every peer with the player's name.
    void record_event(std::uint64_t tick, std::uint8_t player, PlayerEventKind kind);
    // One network event of a running game. Inputs, batches and hashes from a guest count on the
    // host only for the player that guest's peer id is mapped to.
    void handle_net_event(net::NetEvent event);
    // Host: schedules Disconnected at the first tick the player's input is missing, after muting
    // its connections and draining what they sent (inputs and batches filed now, the rest
    // deferred). Nothing
    // for the local player or one not present by its latest entry.
    void mark_disconnected(std::uint8_t player);
    // Host: sends Removed to the player's connections, marks it, unmaps them and schedules Left
    // 3 x delay + 30 ticks past the current tick or its newest input, whichever is later (not
    // before its last entry).
    void remove_player(std::uint8_t player);
    // Host: once one tick has waited strictly more than kStallLimit, marks every present player
    // without an input for it, then times the tick anew.
    void drop_stalled_players();
    // Guest: ends the game as the host's loss once no input of the host has come for
    // kHostSilenceLimit (since the session started, before the first).
    void watch_host_silence();
    // Host: a Join from peer `from` during the game (a new player or a return by name).
    void handle_join(net::PeerId from, std::string_view name, std::uint32_t version);
    // The tick a player who joined a running game must reach: the newest input tick of anyone
    // minus the input delay (0 at least), but not below catch_up_floor.
    std::uint64_t catch_up_target() const;

    // Released in this order after the pump (see the destructor).
    sim::Sim sim;
    std::optional<net::NetHandle> net;
    std::vector<std::string> names;
    std::map<std::uint64_t, std::map<std::uint8_t, TickInput>> pending;
    std::vector<PlayerEventEntry> events;
    std::vector<std::vector<net::PlayerInput>> input_log;  // index = tick; host of a networked game
    std::map<net::PeerId, std::uint8_t> peer_players;
    std::map<std::uint8_t, Instant> last_heard;
    std::vector<net::NetEvent> deferred;
    std::map<std::uint64_t, std::uint64_t> own_hashes;  // the 10 newest
    std::map<std::uint64_t, std::vector<std::pair<std::uint8_t, std::uint64_t>>> remote_hashes;
    std::map<std::uint8_t, std::uint64_t> last_input_tick;
    // Host: the newest tick of each player's Input frames, which came on its stream and went on to
    // the guests on theirs; a later input may have reached the guests only as a datagram.
    std::map<std::uint8_t, std::uint64_t> stream_input_tick;
    // Host: the players who were let in or back and have not been heard since, with when the
    // host answered them.
    std::map<std::uint8_t, AwaitedPlayer> awaited;
    ViewSnapshot previous;
    ViewSnapshot current;
    std::optional<std::string> failure;
    std::optional<std::string> game_over;
    std::optional<std::string> friend_code;
    std::vector<sim::AvatarEvent> local_events;
    std::vector<std::string> notices;
    std::optional<std::map<std::uint64_t, TickInput>> replay;
    std::optional<PumpHandle> pump;

    Instant started_at;
    std::optional<Instant> last_ping_at;
    std::optional<float> rtt_ms;
    std::optional<StallStart> stall_since;
    // Guest: the tick whose long wait has been logged.
    std::optional<std::uint64_t> long_wait_logged;
    std::uint64_t input_delay = 0;
    std::uint64_t next_local_tick = 0;
    std::uint64_t catch_up_floor = 0;
    // Guest: the newest tick of the host's own input heard on the stream (the join state's tick
    // for a joiner); see kStreamLeadTicks.
    std::uint64_t host_stream_tick = 0;
    std::uint64_t world_id = 0;
    float accumulator = 0.0f;  // seconds
    float waited = 0.0f;       // seconds
    bool catching_up = false;
    bool marked_disconnected = false;
    bool backdrop = false;
    bool replay_ignored_warned = false;  // a networked frame said once that it plays live controls
    std::uint8_t local_player = 0;

  private:
    GameHeld game_held_;

    explicit Session(sim::Sim sim);

    void apply_event(std::uint8_t player, PlayerEventKind kind);
    std::map<std::uint8_t, TickInput> take_inputs(std::uint64_t t, const PresentSet& present);
    void exchange_hash(std::uint64_t tick);

    // Whether a guest's message about `player` may count: on the host only from the peer mapped
    // to that player (ruling out unmapped senders); a guest hears only the host.
    bool sender_speaks_for(net::PeerId from, std::uint8_t player) const;
    void handle_message(net::WireMsg msg, net::PeerId from);
    void handle_state_hash(const net::WireMsg::StateHash& h);
    void handle_player_event(const net::WireMsg::PlayerEvent& e);
    void handle_input_batch(const net::WireMsg::InputBatch& b);
    void handle_pong(std::uint64_t ms);
    void handle_peer_disconnected(const net::NetEvent::PeerDisconnected& d);
    // Files an input or input batch drained while marking a player; false for anything else.
    bool file_drained_inputs(const net::NetEvent& e);
    // The tick of the player's last entry in the log, 0 when none.
    std::uint64_t last_event_tick(std::uint8_t player) const;
    // The later of the current tick and the next local input tick, + 3 x the input delay +
    // `extra`: far enough ahead that no peer has stepped it (saturating).
    std::uint64_t ticks_ahead(std::uint64_t extra) const;
    // Files the inputs the pump stamped and the frame has not taken yet (session tick N9).
    void take_pump_stamps();
    // The same with the pump's lock held by the caller.
    void file_stamps(PumpShared& shared);
    // Host: records the event at ticks_ahead(lead), not before `floor`, with the pump held from
    // the count to the queueing, so that none of the host's inputs for a later tick goes out
    // before it; returns the tick.
    std::uint64_t record_event_ahead(std::uint8_t player, PlayerEventKind kind, std::uint64_t lead,
                                     std::uint64_t floor);
    // Guest: whether every Joined, Back and Left up to tick `t` has been heard (kStreamLeadTicks).
    bool heard_events_through(std::uint64_t t) const;
    // Files a remote input; on a guest the host's own moves host_stream_tick on.
    void file_input(net::PeerId from, const net::WireMsg::Input& in);
    // The slot a joiner of that name takes back: same name ignoring ASCII case, no return
    // scheduled, disconnected, or present but silent for more than 1.5 s.
    std::optional<std::uint8_t> returning_slot(std::string_view name) const;
    bool game_is_full() const;
    // peer_players[peer] = player, and the network layer told.
    void map_peer(net::PeerId peer, std::uint8_t player);
    // The input log in chunks, then the join state, to the joiner.
    void send_join_answer(net::PeerId to, std::uint8_t id, std::uint64_t join_tick);
    // The first tick at or after the current one without a pending input of the player.
    std::uint64_t first_missing_tick(std::uint8_t player) const;
    // Host: the player's input for tick `t` as it was stepped or is pending, if it holds one.
    const TickInput* held_input(std::uint8_t player, std::uint64_t t) const;
    // Host, marking a player absent from `until` on: its inputs before `until` that may have
    // reached the guests only as datagrams go to them on the stream, ahead of the event, since
    // the copies its stream still carries will never be passed on.
    void send_inputs_past_stream(std::uint8_t player, std::uint64_t until);
    // The tick of the player's last Joined or Back entry, 0 when none.
    std::uint64_t last_arrival_tick(std::uint8_t player) const;
    // Host watchdog: a player let in or back that has not been heard since and whose history may
    // still be on its way comes in later instead of being marked; false once it has been awaited
    // for longer than kAwaitLimit (or was not awaited).
    bool postpone_awaited(std::uint8_t player);
    // Whether a state hash the player sent for `tick` describes this peer's game: the player is
    // present at that tick here.
    bool hash_counts(std::uint8_t player, std::uint64_t tick) const;
};

}  // namespace veltrock::session
