// Joins during a game: the host's answer to a Join (admission, the slot, the input history in
// chunks and the join state), the joiner's session built from them, and its catch-up target.
#include <algorithm>
#include <mutex>
#include <utility>

#include "client/session/session.h"
#include "engine/log.h"
#include "net/utf8.h"

namespace veltrock::session {

namespace {

constexpr std::uint32_t kProtocolVersion = 9;
constexpr std::size_t kMaxNameCodePoints = 16;
// A player still counting as present may be taken over after this much silence (strictly more).
constexpr std::chrono::milliseconds kSilenceBeforeTakeover{1500};
// A new player is refused when more ids than this are not gone, or names hold more than
// kMaxNamesBeforeFull (ids stay below 100).
constexpr std::size_t kMaxSeatsTaken = 9;
constexpr std::size_t kMaxNamesBeforeFull = 99;

bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// The bytes of the first `count` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

net::WireMsg::InputLog chunk_of(const std::vector<std::vector<net::PlayerInput>>& log,
                                std::size_t start) {
    const std::size_t end = std::min(log.size(), start + kInputLogChunkTicks);
    return {start, {log.begin() + static_cast<std::ptrdiff_t>(start),
                    log.begin() + static_cast<std::ptrdiff_t>(end)}};
}

}  // namespace

std::string player_name(std::string_view raw) {
    const std::string valid =
        net::is_valid_utf8(raw)
            ? std::string(raw)
            : net::utf8_lossy({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    const std::string_view name =
        first_code_points(net::trim_unicode_space(valid), kMaxNameCodePoints);
    return name.empty() ? std::string(kDefaultPlayerName) : std::string(name);
}

void Session::take_pump_stamps() {
    if (!pump || !pump->record) return;
    std::lock_guard lock(pump->record->mu);
    file_stamps(pump->record->shared);
}

void Session::file_stamps(PumpShared& shared) {
    for (const auto& [tick, input] : shared.stamped) pending[tick][local_player] = input;
    shared.stamped.clear();
    next_local_tick = shared.next_tick;
}

std::uint64_t Session::record_event_ahead(std::uint8_t player, PlayerEventKind kind,
                                          std::uint64_t lead, std::uint64_t floor) {
    // The pump stamps and queues under this lock: held, it cannot send an input for the event's
    // tick or later ahead of the event.
    std::unique_lock<std::mutex> pump_held;
    if (pump && pump->record) {
        pump_held = std::unique_lock(pump->record->mu);
        file_stamps(pump->record->shared);
    }
    const std::uint64_t tick = std::max(ticks_ahead(lead), floor);
    record_event(tick, player, kind);
    return tick;
}

std::optional<std::uint8_t> Session::returning_slot(std::string_view name) const {
    const Instant now = clock::now();
    for (const std::uint8_t id : event_player_ids(events)) {
        if (id == local_player || !same_name_ignoring_ascii_case(name_of(id), name)) continue;
        const bool return_scheduled =
            std::any_of(events.begin(), events.end(), [&](const PlayerEventEntry& e) {
                return e.player == id && e.kind == PlayerEventKind::Back && e.tick > sim.tick;
            });
        if (return_scheduled) continue;
        const PlayerStatus status = latest_status(id);
        if (status == PlayerStatus::Disconnected) return id;
        if (status != PlayerStatus::Present) continue;
        const auto heard = last_heard.find(id);
        if (heard == last_heard.end() || now - heard->second > kSilenceBeforeTakeover) return id;
    }
    return std::nullopt;
}

bool Session::game_is_full() const {
    const std::set<std::uint8_t> ids = event_player_ids(events);
    const auto seated = std::count_if(ids.begin(), ids.end(), [&](std::uint8_t id) {
        return latest_status(id) != PlayerStatus::Gone;
    });
    return static_cast<std::size_t>(seated) > kMaxSeatsTaken || names.size() > kMaxNamesBeforeFull;
}

void Session::map_peer(net::PeerId peer, std::uint8_t player) {
    peer_players[peer] = player;
    if (net) net->bind_player(peer, player);
}

void Session::handle_join(net::PeerId from, std::string_view raw_name, std::uint32_t version) {
    // A peer that already plays has been answered once.
    if (!net || peer_players.contains(from)) return;
    if (version != kProtocolVersion) {
        net->send_to(from, net::WireMsg::Refused{std::string(kWrongVersionText)});
        return;
    }
    // The host's own stamped inputs go into the join state, not only out to the others.
    take_pump_stamps();
    const std::string name = player_name(raw_name);
    std::uint64_t tick = 0;
    std::uint8_t id = 0;
    if (const std::optional<std::uint8_t> slot = returning_slot(name)) {
        id = *slot;
        mark_disconnected(id);
        std::erase_if(peer_players, [&](const auto& entry) { return entry.second == id; });
        map_peer(from, id);
        // The new connection's stream starts afresh.
        stream_input_tick.erase(id);
        tick = record_event_ahead(id, PlayerEventKind::Back, kJoinLeadTicks, last_event_tick(id));
        notices.push_back(fmt::format("{} is reconnecting...", name));
    } else {
        if (game_is_full()) {
            net->send_to(from, net::WireMsg::Refused{std::string(kGameFullText)});
            return;
        }
        id = static_cast<std::uint8_t>(names.size());
        names.push_back(name);
        map_peer(from, id);
        tick = record_event_ahead(id, PlayerEventKind::Joined, kJoinLeadTicks, 0);
        notices.push_back(fmt::format("{} is joining...", name));
    }
    awaited[id] = AwaitedPlayer{clock::now(), sim.tick};
    send_join_answer(from, id, tick);
}

void Session::send_join_answer(net::PeerId to, std::uint8_t id, std::uint64_t join_tick) {
    for (std::size_t start = 0; start < input_log.size(); start += kInputLogChunkTicks) {
        net->send_to(to, chunk_of(input_log, start));
    }
    net::WireMsg::JoinState state;
    state.names = names;
    state.events = events;
    state.your_id = id;
    state.input_delay = static_cast<std::uint8_t>(std::min<std::uint64_t>(input_delay, 255));
    state.join_tick = join_tick;
    state.current_tick = sim.tick;
    state.pending.reserve(pending.size());
    for (const auto& [tick, inputs] : pending) {
        net::PendingTick& filed = state.pending.emplace_back();
        filed.tick = tick;
        for (const auto& [player, input] : inputs) filed.inputs.push_back({player, input});
    }
    net->send_to(to, std::move(state));
}

Session Session::join_in_progress(net::NetHandle net, net::WireMsg::JoinState state,
                                  std::vector<std::vector<net::PlayerInput>> inputs,
                                  std::vector<net::NetEvent> buffered, JoinerPump pump) {
    // The pump the first catching-up frame would start, only sooner: the host plays on from the
    // join and needs this player's inputs from the join tick on, however long the build takes.
    std::optional<PumpHandle> early;
    if (pump == JoinerPump::Early) {
        PumpShared initial;
        initial.clock = static_cast<double>(state.current_tick);
        initial.rate = 1.0;
        initial.next_tick = state.join_tick;
        initial.input_delay = state.input_delay;
        initial.catching_up = true;
        // Until the first frame hands over the controls the look stamped is the zero one: no
        // camera exists yet. Every peer gets the same inputs either way.
        early = start_controls_pump(std::move(initial), net.commands(), state.your_id);
    }
    Session s = build(std::move(net), state.your_id, std::move(state.names), {},
                      state.input_delay);
    s.pump = std::move(early);
    for (const PlayerEventEntry& e : state.events) s.insert_event(e.tick, e.player, e.kind);
    for (std::size_t tick = 0; tick < inputs.size(); ++tick) {
        if (inputs[tick].empty()) continue;
        std::map<std::uint8_t, TickInput>& filed = s.pending[tick];
        for (const net::PlayerInput& in : inputs[tick]) filed[in.player] = in.input;
    }
    for (const net::PendingTick& p : state.pending) {
        std::map<std::uint8_t, TickInput>& filed = s.pending[p.tick];
        for (const net::PlayerInput& in : p.inputs) {
            filed[in.player] = in.input;
            // The newest input of each: the host's bounds what comes next (a loaded host's stamps
            // run far past its tick, and the joiner would drop them all).
            auto [newest, fresh] = s.last_input_tick.try_emplace(in.player, p.tick);
            if (!fresh) newest->second = std::max(newest->second, p.tick);
        }
    }
    s.next_local_tick = state.join_tick;
    s.catch_up_floor = state.current_tick;
    // The state holds every event the host had placed when it sent it.
    s.host_stream_tick = state.current_tick;
    s.catching_up = true;
    for (net::NetEvent& e : buffered) s.handle_net_event(std::move(e));
    return s;
}

std::uint64_t Session::catch_up_target() const {
    std::uint64_t newest = 0;
    for (const auto& [player, tick] : last_input_tick) newest = std::max(newest, tick);
    const std::uint64_t target = newest > input_delay ? newest - input_delay : 0;
    return std::max(target, catch_up_floor);
}

}  // namespace veltrock::session
