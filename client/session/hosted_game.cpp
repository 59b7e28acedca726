// Starting a hosted game from the host's lobby.
#include "client/session/hosted_game.h"

#include <algorithm>
#include <cmath>
#include <utility>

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

void send_lobby(net::NetHandle& net, const menu::MenuState& state) {
    for (std::size_t i = 0; i < state.lobby_peers.size(); ++i) {
        net.send_to(state.lobby_peers[i],
                    net::WireMsg::Lobby{state.lobby_names, static_cast<std::uint8_t>(i + 1),
                                        state.lobby_pings});
    }
}

bool start_hosted_game(engine::Commands& commands, menu::MenuState& state) {
    if (!state.net) return false;
    net::NetHandle net = std::move(*state.net);
    state.net.reset();
    const std::uint64_t delay = input_delay_for_pings(state.lobby_pings);
    // create binds every guest to its player first: the host role drops an Input from a peer
    // not bound yet, and a guest may send one as soon as its Start arrives.
    Session s = Session::create(std::move(net), 0, state.lobby_names, delay, state.lobby_peers);
    for (std::size_t i = 0; i < state.lobby_peers.size(); ++i) {
        s.net->send_to(state.lobby_peers[i],
                       net::WireMsg::Start{state.lobby_names, static_cast<std::uint8_t>(i + 1),
                                           static_cast<std::uint8_t>(delay)});
    }
    commands.insert_resource(std::move(s));
    state.page = menu::MenuPage::InGameMenu;
    state.status.clear();
    return true;
}

}  // namespace veltrock::session
