/*
 * Thins out repeated log lines with one window per kind, kept in a map. first() opens a window and
 * afterwards only counts, while flush() deals with the windows that have ended, so a last count is
 * written only if flush() or another first() for that kind follows.
 */
#include "p2p/repeated_log.h"

namespace veltrock::p2p {

RepeatedLog::RepeatedLog(std::string_view target, Clock::duration interval)
    : target_(target), interval_(interval) {}

bool RepeatedLog::first(std::string_view kind, LogLevel level) {
    const auto now = Clock::now();
    auto it = windows_.find(kind);
    if (it == windows_.end()) {
        windows_.emplace(std::string(kind), Window{level, now, 0});
        return true;
    }
    // Summarise before counting, as this occurrence belongs to the new window: if 4 were counted
    // in the ended one, its line says 4 and the new count starts at 1.
    if (now - it->second.start >= interval_) summarise(it->first, it->second, now);
    ++it->second.count;
    return false;
}

void RepeatedLog::flush() {
    const auto now = Clock::now();
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& w = it->second;
        if (now - w.start < interval_) {
            ++it;
        } else if (w.count == 0) {
            // A quiet interval: the next occurrence is news again.
            it = windows_.erase(it);
        } else {
            summarise(it->first, w, now);
            ++it;
        }
    }
}

void RepeatedLog::summarise(const std::string& kind, Window& window, Clock::time_point now) {
    if (window.count > 0) {
        const double seconds = std::chrono::duration<double>(interval_).count();
        log::event(window.level, target_, "{} x {} in the last {:g} s", kind, window.count,
                   seconds);
    }
    window.start = now;
    window.count = 0;
}

}  // namespace veltrock::p2p
