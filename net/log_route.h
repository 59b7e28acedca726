// Where the network libraries' log lines go (the endpoint's and the network layer's): a program
// routes them into its own log through here, so that it needs nothing of the endpoint library.
// Thread-safe, as p2p/library_log.h.
#pragma once

#include <utility>

#include "p2p/library_log.h"

namespace veltrock::net {

// Takes one line: its level, its library's target and its text.
using LogRoute = p2p::LogRoute;

// Every later line of the network libraries goes to `route` (an empty one: standard error
// again). The previous route.
inline LogRoute set_log_route(LogRoute route) {
    return p2p::set_log_route(std::move(route));
}

}  // namespace veltrock::net
