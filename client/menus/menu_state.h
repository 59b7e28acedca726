// The menu's resources and its small enumerations: what the menu pages show and edit, and the
// published-version check's result (whether the overlay is up: client/figures/overlays.h). Plain
// data on the main thread; the version receiver is the one part another thread feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/figures/overlays.h"
#include "engine/time.h"
#include "net/net.h"
#include "net/version.h"
#include "sim/input.h"

namespace veltrock::menu {

enum class MenuPage : std::uint8_t {
    Main = 0,
    PlayWithFriends = 1,
    HowToPlay = 2,
    Join = 3,
    Lobby = 4,
    InGameMenu = 5,
    GameOver = 6,
};

// The id each menu button and text field carries.
enum class MenuAction : std::uint8_t {
    FocusName = 0,
    FocusCode = 1,
    Play = 2,
    PlayWithFriends = 3,
    HowToPlay = 4,
    Download = 5,
    Host = 6,
    JoinGame = 7,
    Join = 8,
    Back = 9,
    Copy = 10,
    Paste = 11,
    Start = 12,
    Leave = 13,
    Resume = 14,
    Quit = 15,
};

// Which text field has the keyboard.
enum class MenuFocus : std::uint8_t { Name = 0, Code = 1, None = 2 };

// Field limits in characters (code points), not bytes.
inline constexpr std::size_t kNameLimit = 16;
inline constexpr std::size_t kCodeLimit = 64;
// The most players a lobby takes.
inline constexpr std::size_t kLobbyLimit = 10;

// One tick's inputs of an input-log chunk: (player id, input) pairs.
using TickInputs = std::vector<net::PlayerInput>;

// The menu's state for the whole run. Move-only (it may own the network role).
struct MenuState {
    // The running role (host or guest) while the menu owns it; releasing it ends the role.
    std::optional<net::NetHandle> net;
    std::string name = "Player";
    std::string code;
    // The join and lobby pages' status line; empty shows nothing.
    std::string status;
    // The lobby: names (index = player id, host first), the host's guests in join order
    // (guest i is player i + 1), smoothed pings in ms (0 for the host), the local player's row.
    std::vector<std::string> lobby_names;
    std::vector<net::PeerId> lobby_peers;
    std::vector<std::uint32_t> lobby_pings;
    std::optional<std::uint64_t> own_index;
    // Host: guests connected whose Join has not come yet.
    std::vector<net::PeerId> pending_peers;
    // A guest joining a game under way: the input log by tick from 0, and the game's events that
    // came before its session exists, in arrival order.
    std::vector<TickInputs> log_chunks;
    std::vector<net::NetEvent> early_events;
    // A guest: the friend code its running join began with (the field may change meanwhile);
    // saved into the session it joins.
    std::optional<std::string> joined_code;
    // The host's own friend code once the network reports it.
    std::optional<std::string> own_code;
    // When the lobby opened, as engine::RealTime::elapsed() then (the monotonic real clock).
    std::optional<engine::Duration> lobby_opened;
    // Host: seconds since the last lobby ping round.
    float ping_timer = 0.0f;
    bool is_host = false;
    MenuFocus focus = MenuFocus::None;
    MenuPage page = MenuPage::Main;
    // Hash of the shown state the page was last built for; none forces a rebuild.
    std::optional<std::uint64_t> shown_hash;

    MenuState() = default;
    MenuState(MenuState&&) noexcept = default;
    MenuState& operator=(MenuState&&) noexcept = default;
    MenuState(const MenuState&) = delete;
    MenuState& operator=(const MenuState&) = delete;
};

// The published-version check: the result once it came (none before, and after a failed check),
// and the receiving end of the check thread's channel until its answer or hang-up was seen. Only
// the main thread touches it (the receiver's slot has its own lock against the check's thread).
struct VersionCheck {
    std::optional<net::VersionInfo> latest;
    std::optional<net::VersionReceiver> receiver;
};

}  // namespace veltrock::menu
