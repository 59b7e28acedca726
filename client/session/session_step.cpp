// The lockstep step: one tick of the game, the same on every peer from the same log and inputs.
#include <algorithm>

#include "client/session/session.h"
#include "engine/log.h"

namespace veltrock::session {

namespace {

// True when the players with an input filed for tick `t` cover everyone in `present`. Inputs from
// players who are not present don't matter here; take_inputs drops them later. With nobody present
// the tick needs no entry in `pending` at all.
bool has_every_input(const std::map<std::uint64_t, std::map<std::uint8_t, TickInput>>& pending,
                     std::uint64_t t, const PresentSet& present) {
    if (present.empty()) return true;
    const auto it = pending.find(t);
    if (it == pending.end()) return false;
    PresentSet filed;
    for (const auto& [id, in] : it->second) filed.set(id, true);
    for (std::size_t w = 0; w < present.words.size(); ++w) {
        // A bit left over is a present player without an input: present 0b101 against filed 0b011
        // leaves 0b100, so the tick has to wait.
        if ((present.words[w] & ~filed.words[w]) != 0) return false;
    }
    return true;
}

const char* notice_format(PlayerEventKind kind) {
    switch (kind) {
        case PlayerEventKind::Joined:
            return "{} joined";
        case PlayerEventKind::Disconnected:
            return "{} disconnected";
        case PlayerEventKind::Back:
            return "{} is back";
        case PlayerEventKind::Left:
            return "{} left the game";
    }
    return "{}";
}

}  // namespace

bool Session::step() {
    const std::uint64_t t = sim.tick;
    const PresentSet present = present_set_at(t);
    // Both checks come before the events, inputs and sim are touched, so a refused step can simply
    // be tried again for the same tick.
    if (!has_every_input(pending, t, present) || !heard_events_through(t)) return false;

    // The log is in tick order: the tick's events are one run of it, applied in log order.
    const auto due = std::equal_range(
        events.begin(), events.end(), PlayerEventEntry{t, 0, PlayerEventKind::Joined},
        [](const PlayerEventEntry& a, const PlayerEventEntry& b) { return a.tick < b.tick; });
    const std::vector<PlayerEventEntry> due_events(due.first, due.second);
    for (const PlayerEventEntry& e : due_events) apply_event(e.player, e.kind);

    // Taken only after the tick's events are applied, so a player who joins at `t` has an avatar
    // before the sim reads the inputs.
    const std::map<std::uint8_t, TickInput> inputs = take_inputs(t, present);
    if (is_host() && net) {
        // One entry per step, even an empty one, so that positions in the log keep pace with the
        // ticks stepped.
        std::vector<net::PlayerInput>& logged = input_log.emplace_back();
        logged.reserve(inputs.size());
        for (const auto& [id, in] : inputs) logged.push_back({id, in});
    }

    // Must come before sim.step: `previous` receives the snapshot from before this tick, and
    // `current` is then overwritten with the new state.
    std::swap(previous, current);
    sim.step(inputs);
    snapshot_into(sim, current);  // refills the storage of the old `previous`

    if (!catching_up) {
        if (const auto it = sim.avatars.find(local_player); it != sim.avatars.end()) {
            // Appended rather than assigned, because one frame may run several steps and each adds
            // its own events.
            const std::vector<sim::AvatarEvent>& fresh = it->second.events;
            local_events.insert(local_events.end(), fresh.begin(), fresh.end());
        }
    }
    if (net && sim.tick % kHashInterval == 0) exchange_hash(sim.tick);
    clock::charge_step();
    return true;
}

// Changes the sim on every call, but adds a notice only for live play. The local player's own
// joining, dropping out and return stay silent; their leaving does not.
void Session::apply_event(std::uint8_t player, PlayerEventKind kind) {
    switch (kind) {
        case PlayerEventKind::Joined:
            // A repeated join leaves the existing avatar as it is.
            if (player < kMaxPlayers && !sim.avatars.contains(player)) sim.add_avatar(player);
            break;
        case PlayerEventKind::Disconnected:
            sim.disconnected.insert(player);
            // The avatar stays in the world, so a swing or a half-charged throw is cancelled
            // instead of being left hanging without its player.
            if (const auto it = sim.avatars.find(player); it != sim.avatars.end()) {
                it->second.hook_swing.reset();
                it->second.throw_charge = 0.0f;
            }
            break;
        case PlayerEventKind::Back:
            sim.disconnected.erase(player);
            break;
        case PlayerEventKind::Left:
            sim.remove_avatar(player);
            if (player < kMaxPlayers)
                sim.remove_avatar(static_cast<std::uint8_t>(player + kBuddyOffset));
            break;
    }
    const bool own_presence_change = player == local_player && kind != PlayerEventKind::Left;
    if (catching_up || own_presence_change) return;
    notices.push_back(fmt::format(fmt::runtime(notice_format(kind)), name_of(player)));
}

// Removes the tick's whole entry from `pending`, so it can be taken once only. An absent player's
// input must not reach the sim, since other peers may not hold it.
std::map<std::uint8_t, TickInput> Session::take_inputs(std::uint64_t t, const PresentSet& present) {
    auto node = pending.extract(t);
    if (node.empty()) return {};
    std::map<std::uint8_t, TickInput> inputs = std::move(node.mapped());
    std::erase_if(inputs, [&](const auto& entry) { return !present.contains(entry.first); });
    return inputs;
}

// Called only with `net` set. Remote hashes that arrived before this peer reached `tick` are
// compared now, then the own hash is sent.
void Session::exchange_hash(std::uint64_t tick) {
    const std::uint64_t own = sim.state_hash();
    own_hashes[tick] = own;
    if (const auto it = remote_hashes.find(tick); it != remote_hashes.end()) {
        // Moved out and erased first, so the loop doesn't depend on the map while check_hash runs.
        const auto early = std::move(it->second);
        remote_hashes.erase(it);
        for (const auto& [player, theirs] : early) {
            if (hash_counts(player, tick)) check_hash(tick, own, player, theirs);
        }
    }
    // Entries up to and including `tick` go, as their turn for comparison here has passed; at tick
    // 120 one for 180 would stay.
    remote_hashes.erase(remote_hashes.begin(), remote_hashes.upper_bound(tick));
    while (own_hashes.size() > kOwnHashesKept) own_hashes.erase(own_hashes.begin());
    net->send(net::WireMsg::StateHash{tick, local_player, own});
}

}  // namespace veltrock::session
