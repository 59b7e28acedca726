// Joins during a game: the host's answer to a Join and the joiner's catch-up target.
#include <algorithm>

#include "client/session/session.h"

namespace veltrock::session {

void Session::handle_join(net::PeerId, std::string_view, std::uint32_t) {}

std::uint64_t Session::catch_up_target() const {
    std::uint64_t newest = 0;
    for (const auto& [player, tick] : last_input_tick) newest = std::max(newest, tick);
    const std::uint64_t target = newest > input_delay ? newest - input_delay : 0;
    return std::max(target, catch_up_floor);
}

}  // namespace veltrock::session
