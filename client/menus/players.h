// The Tab player list (every player's colour, name and status; the host's Remove buttons) and
// the tags over disconnected players' bodies. Both read each player's status from the session's
// one rule (Session::status_at / latest_status). Game thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/figures/overlays.h"
#include "client/session/session.h"
#include "engine/app.h"

namespace veltrock::engine {
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::players {

// Markers: the panel's full-screen root, its visible box, and a Remove button with the id it
// removes.
struct ListRoot {};
struct ListBody {};
struct RemoveButton {
    std::uint8_t player = 0;
};
// On a tag's root node: the player whose body it marks.
struct AwayTag {
    std::uint8_t player = 0;
};

// One line of the list.
struct PlayerRow {
    std::string name;  // empty when the name table has none
    std::string status;
    std::uint8_t id = 0;
    bool removable = false;  // the local player may remove this player
    bool operator==(const PlayerRow&) const = default;
};

// The ids that occur in the session's player-event log.
session::PresentSet logged_players(const session::Session& session);
// The players counted in the room line: present or disconnected at the current tick.
unsigned players_in_room(const session::Session& session);

// The rows in ascending id order (players who left, or without any entry in effect or ahead,
// are not listed); `rows` is overwritten, reusing its storage.
void players_list_rows(const session::Session& session, const session::PresentSet& ids,
                       std::vector<PlayerRow>& rows);
std::vector<PlayerRow> players_list_rows(const session::Session& session);

void spawn_players_panel(engine::SystemContext& ctx);
// Tab flips ListOpen during a game; no game or an open menu closes the list.
void toggle_players_panel(engine::SystemContext& ctx);
// Rebuilds the body when the rows differ from those it was last built from.
void build_players_rows(engine::SystemContext& ctx);
// A press on a Remove button asks the session to remove that player (once per press).
void remove_player_on_click(engine::SystemContext& ctx);
void tint_remove_buttons(engine::SystemContext& ctx);
// One tag per player disconnected at the current tick, spawned in ascending id order.
void sync_away_tags(engine::SystemContext& ctx);
// PostUpdate, after the camera is placed: each tag over its body, or at left -1000.
void place_away_tags(engine::SystemContext& ctx);

// ListOpen, the panel at start-up, the list chain and sync_away_tags after the session step,
// place_away_tags between follow_camera (and transform propagation) and the UI layout.
struct PlayersPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::players
