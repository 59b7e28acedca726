// The engine logs into the program's one log (log/log.h); these are its names there.
#pragma once

#include <string_view>

#include "log/log.h"

namespace veltrock::engine {

using veltrock::init_logging;
using veltrock::log_enabled;
using veltrock::log_message;
using veltrock::LogLevel;
using veltrock::LogSettings;
using veltrock::reset_logging;
namespace log = veltrock::log;

// Target of the engine's own lines.
inline constexpr std::string_view kEngineTarget = "veltrock::engine";

}  // namespace veltrock::engine
