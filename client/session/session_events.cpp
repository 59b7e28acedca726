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

std::vector<std::uint8_t> Session::present_players_at(std::uint64_t tick) const {
    // One bit per id, set or cleared by each entry at or before the tick: the last one decides.
    std::array<std::uint64_t, 4> present_bits{};
    for (const PlayerEventEntry& e : events) {
        if (e.tick > tick) continue;
        const std::uint64_t bit = std::uint64_t{1} << (e.player % 64);
        std::uint64_t& word = present_bits[e.player / 64];
        if (e.kind == PlayerEventKind::Joined || e.kind == PlayerEventKind::Back) {
            word |= bit;
        } else {
            word &= ~bit;
        }
    }
    std::vector<std::uint8_t> present;
    for (std::size_t w = 0; w < present_bits.size(); ++w) {
        for (std::uint64_t word = present_bits[w]; word != 0; word &= word - 1) {
            present.push_back(static_cast<std::uint8_t>(w * 64 + std::countr_zero(word)));
        }
    }
    return present;
}

}  // namespace veltrock::session
