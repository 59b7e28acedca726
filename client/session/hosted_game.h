// The host's end of the lobby: the lobby list for each guest, and the start of a hosted game (the
// input delay from the worst ping, a Start to every guest, the host's own session). The menus
// keep the lobby; these read it as a LobbyRoster.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/commands.h"
#include "net/net.h"

namespace veltrock::session {

// The fewest and most ticks of input delay a hosted game plays with.
inline constexpr std::uint64_t kMinInputDelay = 4;
inline constexpr std::uint64_t kMaxInputDelay = 24;

// The host's lobby: the names (index = player id, host first), the guests' peer ids in join
// order, and each name's ping in ms (the host's 0 first). Borrowed for the call.
struct LobbyRoster {
    std::span<const std::string> names;
    std::span<const net::PeerId> peers;
    std::span<const std::uint32_t> pings;
};

// The game's input delay from the lobby's pings (ms): ceil(worst x 1.2 / 16.666666) + 3 in f32,
// within 4..24; 4 without pings.
std::uint64_t input_delay_for_pings(std::span<const std::uint32_t> pings_ms);

// One Lobby to each guest of the lobby (your_id = its position + 1); nothing without guests.
void send_lobby(net::NetHandle& net, const LobbyRoster& lobby);

// Ends the host's lobby: takes the handle out of `net`, builds the host's session (each guest
// bound to its player before anything is sent), sends every guest its Start in join order and
// queues the session's insertion. Without a handle nothing changes and the result is false.
bool start_hosted_game(engine::Commands& commands, std::optional<net::NetHandle>& net,
                       const LobbyRoster& lobby);

}  // namespace veltrock::session
