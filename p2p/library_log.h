// The network libraries log into the program's one log (log/log.h): the endpoint's lines under
// the target "veltrock::p2p", the network layer's under its own.
#pragma once

#include <string_view>

#include "log/log.h"

namespace veltrock::p2p {

inline constexpr std::string_view kLogTarget = "veltrock::p2p";

namespace log = veltrock::log;

}  // namespace veltrock::p2p
