// The player-event log: insertion in tick order and the queries on who is present.
#include <algorithm>
#include <array>
#include <bit>

#include "client/session/session.h"

namespace veltrock::session {

std::set<std::uint8_t> event_player_ids(std::span<const PlayerEventEntry> entries) {
    std::set<std::uint8_t> ids;
    for (const PlayerEventEntry& e : entries) ids.insert(e.player);
    return ids;
}

void Session::insert_event(std::uint64_t tick, std::uint8_t player, PlayerEventKind kind) {
    if (player >= kMaxPlayers) return;
    // After the last entry whose tick is at or below the new one.
    const auto at =
        std::upper_bound(events.begin(), events.end(), tick,
                         [](std::uint64_t t, const PlayerEventEntry& e) { return t < e.tick; });
    events.insert(at, PlayerEventEntry{tick, player, kind});
}

PresentSet Session::present_set_at(std::uint64_t tick) const {
    // Each entry at or before the tick sets or clears its player: the last one decides.
    PresentSet present;
    for (const PlayerEventEntry& e : events) {
        if (e.tick > tick) continue;
        present.set(e.player, e.kind == PlayerEventKind::Joined || e.kind == PlayerEventKind::Back);
    }
    return present;
}

std::vector<std::uint8_t> Session::present_players_at(std::uint64_t tick) const {
    return present_set_at(tick).ids();
}

std::vector<std::uint8_t> PresentSet::ids() const {
    std::vector<std::uint8_t> out;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint64_t word = words[w]; word != 0; word &= word - 1) {
            out.push_back(static_cast<std::uint8_t>(w * 64 + std::countr_zero(word)));
        }
    }
    return out;
}

}  // namespace veltrock::session
