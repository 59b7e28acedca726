// Log lines that a sender can provoke at will (refused registrations, new keys): the first of a
// kind is logged whole, later ones within an interval only counted, and each interval with a
// count gives one line "{kind} x {count} in the last {interval} s", all in the program's log under
// the owner's target. Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "log/log.h"

namespace veltrock::p2p {

class RepeatedLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedLog(std::string_view target,
                         Clock::duration interval = std::chrono::seconds(10));

    // True when the caller should log this occurrence of `kind` whole; false when it is counted.
    [[nodiscard]] bool first(std::string_view kind, LogLevel level);
    // Writes the counts of intervals that have ended; call it now and then (a sweep timer).
    void flush();

  private:
    struct Window {
        LogLevel level;
        Clock::time_point start;
        std::uint64_t count = 0;
    };
    void summarise(const std::string& kind, Window& window, Clock::time_point now);

    std::string target_;
    Clock::duration interval_;
    std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace veltrock::p2p
