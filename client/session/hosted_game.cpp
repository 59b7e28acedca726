// Starting a hosted game from the host's lobby.
#include "client/session/hosted_game.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "client/session/session.h"
#include "sim/numeric.h"

namespace veltrock::session {

std::uint64_t input_delay_for_pings(std::span<const std::uint32_t> pings_ms) {
    if (pings_ms.empty()) return kMinInputDelay;
    const auto worst = static_cast<float>(*std::max_element(pings_ms.begin(), pings_ms.end()));
    // In f32 as written: in f64 a ping such as 250 ms lands one tick higher.
    const float ticks = std::ceil(worst * 1.2f / 16.666666f);
    const std::uint64_t d = saturating_add(sim::sat_cast<std::uint32_t>(ticks), 3);
    return std::clamp(d, kMinInputDelay, kMaxInputDelay);
}

void send_lobby(net::NetHandle& net, const LobbyRoster& lobby) {
    const std::vector<std::string> names(lobby.names.begin(), lobby.names.end());
    const std::vector<std::uint32_t> pings(lobby.pings.begin(), lobby.pings.end());
    for (std::size_t i = 0; i < lobby.peers.size(); ++i)
        net.send_to(lobby.peers[i],
                    net::WireMsg::Lobby{names, static_cast<std::uint8_t>(i + 1), pings});
}

bool start_hosted_game(engine::Commands& commands, std::optional<net::NetHandle>& net,
                       const LobbyRoster& lobby) {
    if (!net) return false;
    net::NetHandle handle = std::move(*net);
    net.reset();
    const std::uint64_t delay = input_delay_for_pings(lobby.pings);
    const std::vector<std::string> names(lobby.names.begin(), lobby.names.end());
    const std::vector<net::PeerId> peers(lobby.peers.begin(), lobby.peers.end());
    // create binds every guest to its player first: the host role drops an Input from a peer
    // not bound yet, and a guest may send one as soon as its Start arrives.
    Session s = Session::create(std::move(handle), 0, names, delay, peers);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        s.net->send_to(peers[i], net::WireMsg::Start{names, static_cast<std::uint8_t>(i + 1),
                                                     static_cast<std::uint8_t>(delay)});
    }
    commands.insert_resource(std::move(s));
    return true;
}

}  // namespace veltrock::session
