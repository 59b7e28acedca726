/*
 * Filters lines by target and level, and hands those that pass to a single spdlog logger. The
 * logger is built on first need, either by the setup call or by the first line sent before it. One
 * mutex guards the shared state, but writing a line happens outside it.
 */
#include "log/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <mutex>

namespace veltrock {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Trace:
            return spdlog::level::trace;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}

// The mutex guards the other fields. initialised is separate from logger because an early line
// builds a default logger, and a later init_logging must still take effect.
struct LogState {
    std::mutex mutex;
    bool initialised = false;
    LogSettings settings;
    std::shared_ptr<spdlog::logger> logger;
};

// Never destroyed: a background thread may still log while the process exits.
LogState& state() {
    static LogState* const s = new LogState;
    return *s;
}

// Caller holds the mutex.
void ensure_logger(LogState& s) {
    if (s.logger) return;
    std::vector<spdlog::sink_ptr> sinks = s.settings.sinks;
    if (sinks.empty()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    s.logger = std::make_shared<spdlog::logger>("veltrock", sinks.begin(), sinks.end());
    // Filtering is ours (per target); the logger passes everything it is given.
    s.logger->set_level(spdlog::level::trace);
    // The level is padded to five characters, as in " info"; the longer "warning" is kept whole.
    s.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%5l%$ %v");
    s.logger->flush_on(spdlog::level::warn);
}

// With {"veltrock", Warn} and {"veltrock::p2p", Debug}, the target "veltrock::p2p" matches lengths
// 8 and 13 and gets Debug, while "veltrock::session" gets Warn. On equal lengths the later entry
// wins, so an empty prefix replaces the general level.
LogLevel threshold(const LogSettings& settings, std::string_view target) {
    LogLevel level = settings.level;
    std::size_t best = 0;
    for (const auto& [prefix, lvl] : settings.targets) {
        if (prefix.size() >= best && target.substr(0, prefix.size()) == prefix) {
            best = prefix.size();
            level = lvl;
        }
    }
    return level;
}

}  // namespace

bool init_logging(LogSettings settings) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.initialised) return false;
    s.initialised = true;
    s.settings = std::move(settings);
    // Drops a logger that early lines built with the default sinks, or ensure_logger would keep
    // it.
    s.logger.reset();
    ensure_logger(s);
    return true;
}

void reset_logging() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.logger) s.logger->flush();
    s.initialised = false;
    s.settings = LogSettings{};
    s.logger.reset();
}

bool log_enabled(LogLevel level, std::string_view target) {
    // Off is the highest value and would otherwise pass every threshold.
    if (level == LogLevel::Off) return false;
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return level >= threshold(s.settings, target);
}

// Does no filtering itself; log::event asks log_enabled first. The copied pointer keeps the logger
// alive if reset_logging runs meanwhile.
void log_message(LogLevel level, std::string_view target, std::string_view message) {
    LogState& s = state();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(s.mutex);
        ensure_logger(s);
        logger = s.logger;
    }
    logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace veltrock
