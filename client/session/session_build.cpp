// Building a session (new game, solo, the shared construction), its view snapshot and its
// release order.
#include <algorithm>
#include <utility>

#include "client/session/session.h"
#include "engine/log.h"
#include "sim/level.h"

namespace veltrock::session {

std::atomic<bool> USE_PLAYGROUND{false};

namespace {

// One per session built in the process; the first session has world id 1.
std::atomic<std::uint64_t> g_world_counter{1};

// Takes a value out of `slot` and destroys it now, leaving `slot` empty or moved-from.
template <class T>
void release_now(T& slot) {
    [[maybe_unused]] T gone(std::move(slot));
}
template <class T>
void release_now(std::optional<T>& slot) {
    slot.reset();
}

sim::Level choose_level(const std::vector<std::string>& names) {
    if (names.empty() || USE_PLAYGROUND.load()) return sim::playground_level();
    return sim::mountain_level();
}

}  // namespace

Session::Session(sim::Sim s) : sim(std::move(s)) {}

Session Session::create(std::optional<net::NetHandle> net, std::uint8_t local_player,
                        std::vector<std::string> names, std::uint64_t input_delay,
                        std::vector<net::PeerId> peers) {
    const auto players =
        static_cast<std::uint8_t>(std::min<std::size_t>(names.size(), kMaxPlayers));
    std::vector<PlayerEventEntry> log;
    for (std::uint8_t id = 0; id < players; ++id) log.push_back({0, id, PlayerEventKind::Joined});

    Session s = build(std::move(net), local_player, std::move(names), std::move(log), input_delay);
    for (std::size_t k = 0; k < peers.size() && k + 1 < kMaxPlayers; ++k) {
        const auto player = static_cast<std::uint8_t>(k + 1);
        s.peer_players[peers[k]] = player;
        if (s.net) s.net->bind_player(peers[k], player);
    }
    if (players > 0) {
        for (std::uint64_t t = 0; t < input_delay; ++t) {
            std::map<std::uint8_t, TickInput>& tick = s.pending[t];
            tick.clear();
            for (std::uint8_t id = 0; id < players; ++id) tick[id] = TickInput{};
        }
    }
    // The zero inputs of the first ticks are what every peer holds for every player, the local
    // one included: the local input starts at the first tick no peer has filled.
    s.next_local_tick = input_delay;
    return s;
}

Session Session::build(std::optional<net::NetHandle> net, std::uint8_t local_player,
                       std::vector<std::string> names, std::vector<PlayerEventEntry> events,
                       std::uint64_t input_delay) {
    keep_large_blocks_apart();
    Session s{sim::Sim(choose_level(names))};
    for (const PlayerEventEntry& e : events) {
        if (e.tick != 0 || e.kind != PlayerEventKind::Joined || e.player >= kMaxPlayers) continue;
        if (!s.sim.avatars.contains(e.player)) s.sim.add_avatar(e.player);
    }
    s.current = snapshot(s.sim);
    s.previous = s.current;
    s.world_id = g_world_counter.fetch_add(1);
    s.started_at = clock::now();
    s.local_player = local_player;
    s.names = std::move(names);
    s.events = std::move(events);
    s.net = std::move(net);
    s.input_delay = input_delay;
    if (s.net)
        engine::log::info(kLogTarget, "networked game started as player {} of {}", local_player,
                          s.names.size());
    return s;
}

Session Session::solo() {
    return create(std::nullopt, 0, {"You"}, 0, {});
}

ViewSnapshot Session::snapshot(const sim::Sim& sim) {
    ViewSnapshot out;
    snapshot_into(sim, out);
    return out;
}

namespace {

// Whether `map` has exactly the keys of `source`, in order.
template <class A, class B, class KeyOf>
bool same_keys(const A& map, const B& source, KeyOf key_of) {
    if (map.size() != source.size()) return false;
    auto it = map.begin();
    for (const auto& element : source) {
        if (it->first != key_of(element)) return false;
        ++it;
    }
    return true;
}

}  // namespace

void Session::snapshot_into(const sim::Sim& sim, ViewSnapshot& out) {
    // Refills `out` in place: from one tick to the next the sets of climbers and ropes rarely
    // change, so their storage is reused.
    out.items.resize(sim.items.size());
    for (std::size_t i = 0; i < sim.items.size(); ++i) {
        const sim::Item& item = sim.items[i];
        ItemSnapshot& is = out.items[i];
        is = ItemSnapshot{};
        if (!item.body) continue;
        is.present = true;
        is.position = sim.physics.translation(*item.body);
        is.rotation = sim.physics.rotation(*item.body);
    }
    if (!same_keys(out.poses, sim.avatars, [](const auto& e) { return e.first; })) {
        out.poses.clear();
        for (const auto& [id, avatar] : sim.avatars) out.poses.emplace(id, AvatarPose{});
    }
    auto pose = out.poses.begin();
    for (const auto& [id, avatar] : sim.avatars) {
        pose->second = {sim.physics.translation(avatar.body), sim.physics.rotation(avatar.body)};
        ++pose;
    }
    if (!same_keys(out.ropes, sim.ropes, [](const sim::Rope& r) { return r.id; })) {
        out.ropes.clear();
        for (const sim::Rope& rope : sim.ropes)
            out.ropes.emplace(rope.id, std::vector<sim::Vec3>{});
    }
    auto nodes = out.ropes.begin();
    for (const sim::Rope& rope : sim.ropes) {
        nodes->second.clear();
        for (const sim::RopeNode& node : rope.nodes) nodes->second.push_back(node.pos);
        ++nodes;
    }
}

Session::~Session() {
    // The pump first, so that no input goes out after the network handle's Closing and no pump
    // outlives its session; then the rest in a fixed order (C++ alone would go last-first).
    release_now(pump);
    release_now(sim);
    release_now(net);
    release_now(names);
    release_now(pending);
    release_now(events);
    release_now(input_log);
    release_now(peer_players);
    release_now(last_heard);
    release_now(deferred);
    release_now(own_hashes);
    release_now(remote_hashes);
    release_now(last_input_tick);
    release_now(previous);
    release_now(current);
    release_now(failure);
    release_now(game_over);
    release_now(friend_code);
    release_now(local_events);
    release_now(notices);
    release_now(replay);
    if (game_held_) give_back_free_heap();
}

std::string_view Session::name_of(std::uint8_t player) const {
    if (player >= names.size()) return {};
    return names[player];
}

}  // namespace veltrock::session
