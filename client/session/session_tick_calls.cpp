// The session tick's calls into the session's event handling, stall watchdog and join rules.
#include <algorithm>
#include <utility>

#include "client/session/session_tick_internal.h"

namespace veltrock::session::detail {

void handle_event(Session& s, net::NetEvent event) {
    // Stand-in until the session's own event handling exists: nothing is handled.
    (void)s;
    (void)event;
}

void drop_stalled(Session& s) {
    (void)s;
}

std::uint64_t catch_up_goal(const Session& s) {
    std::uint64_t newest = 0;
    bool any = false;
    for (const auto& [player, tick] : s.last_input_tick) {
        newest = any ? std::max(newest, tick) : tick;
        any = true;
    }
    if (!any) return s.catch_up_floor;
    const std::uint64_t target = newest > s.input_delay ? newest - s.input_delay : 0;
    return std::max(target, s.catch_up_floor);
}

}  // namespace veltrock::session::detail
