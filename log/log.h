// The program's one log, through spdlog: every line has a level and a target naming the part of
// the program it comes from ("veltrock::session", "veltrock::p2p", ...).
//
//   log::info("veltrock::session", "caught up at tick {}", tick);
//
// init_logging() sets the logger up once per process; lines sent before that go to standard error
// with the default settings. Thread-safe.
#pragma once

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrock {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

struct LogSettings {
    // Lines below this level are dropped...
    LogLevel level = LogLevel::Info;
    // ...unless their target starts with one of these prefixes, whose level then holds (the
    // longest matching prefix wins), e.g. {"veltrock::session", LogLevel::Debug}.
    std::vector<std::pair<std::string, LogLevel>> targets;
    // Where lines go; empty means standard error (with colours on a terminal).
    std::vector<spdlog::sink_ptr> sinks;
};

// Sets the process logger up. Only the first call takes effect; later calls return false.
bool init_logging(LogSettings settings);
// Tears the logger down again, so that tests can install their own sinks.
void reset_logging();

bool log_enabled(LogLevel level, std::string_view target);
void log_message(LogLevel level, std::string_view target, std::string_view message);

namespace log {

template <class... Args>
void event(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
    if (!log_enabled(level, target)) return;
    log_message(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    event(LogLevel::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace log
}  // namespace veltrock
