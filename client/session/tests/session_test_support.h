// Helpers for the session tests: sessions on the playground, a test sink for the session's log,
// and inputs that make a climber move.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "client/session/session.h"
#include "engine/log.h"

namespace veltrock::session::testing {

// The input delay, in ticks, that the session tests play with.
inline constexpr std::uint64_t kDelay = 4;

// Every session of the test runs on the playground.
class PlaygroundTest : public ::testing::Test {
  protected:
    void SetUp() override { USE_PLAYGROUND.store(true); }
    void TearDown() override { USE_PLAYGROUND.store(false); }
};

// Captures everything logged while it lives.
class LogCapture {
  public:
    LogCapture() {
        engine::reset_logging();
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        engine::LogSettings settings;
        settings.level = engine::LogLevel::Debug;
        settings.sinks = {sink_};
        engine::init_logging(settings);
    }
    ~LogCapture() { engine::reset_logging(); }
    std::string text() const { return out_.str(); }
    // How often `needle` occurs in the captured text.
    std::size_t count(const std::string& needle) const {
        const std::string t = text();
        std::size_t n = 0;
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Walking forward along -z.
inline TickInput walk_input() {
    TickInput in;
    in.move_z = -127;
    in.forward = 1;
    return in;
}

}  // namespace veltrock::session::testing
