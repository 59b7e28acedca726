// The log lines of the network libraries: the endpoint's under the target "veltrock::p2p", the
// network layer's under its own. A program sends them into its own log with set_log_route; until
// then they go to standard error as "{time} {level} {target}: {text}", the game's line format.
// Thread-safe; lines below info are dropped while no route is set.
#pragma once

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>

#include <functional>
#include <string_view>
#include <utility>

namespace veltrock::p2p {

inline constexpr std::string_view kLogTarget = "veltrock::p2p";

// Takes one line: its level, its library's target and its text.
using LogRoute = std::function<void(spdlog::level::level_enum level, std::string_view target,
                                    std::string_view text)>;

// Every later line goes to `route` (an empty one: standard error again). The previous route.
LogRoute set_log_route(LogRoute route);

void log_line(spdlog::level::level_enum level, std::string_view target, std::string_view text);

namespace log {

template <class... Args>
void at(spdlog::level::level_enum level, std::string_view target,
        fmt::format_string<Args...> format, Args&&... args) {
    log_line(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(spdlog::level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(spdlog::level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    at(spdlog::level::err, target, format, std::forward<Args>(args)...);
}

}  // namespace log
}  // namespace veltrock::p2p
