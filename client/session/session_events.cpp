// The player-event log: insertion in tick order and the queries on who is present.
#include <algorithm>
#include <array>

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
    // The kind of each player's last entry at or before the tick; the log is in tick order.
    constexpr int kNone = -1;
    std::array<int, 256> last{};
    last.fill(kNone);
    for (const PlayerEventEntry& e : events) {
        if (e.tick > tick) continue;
        last[e.player] = static_cast<int>(e.kind);
    }
    std::vector<std::uint8_t> present;
    for (std::size_t id = 0; id < last.size(); ++id) {
        const int kind = last[id];
        if (kind == static_cast<int>(PlayerEventKind::Joined) ||
            kind == static_cast<int>(PlayerEventKind::Back)) {
            present.push_back(static_cast<std::uint8_t>(id));
        }
    }
    return present;
}

}  // namespace veltrock::session
