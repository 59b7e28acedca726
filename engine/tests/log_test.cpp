/*
 * Logs through the process-wide logger into a string stream and checks which messages come out and
 * how they read. The fixture resets logging around each test, because it can be set up only once
 * until the next reset.
 */
#include "engine/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace veltrock::engine {
namespace {

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_logging();
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        LogSettings settings;
        settings.level = LogLevel::Info;
        // A target under `veltrock::session::quiet` matches both prefixes, and the longer one
        // decides: Error, not Debug.
        settings.targets = {{"veltrock::session", LogLevel::Debug},
                            {"veltrock::session::quiet", LogLevel::Error}};
        settings.sinks = {sink};
        ASSERT_TRUE(init_logging(settings));
    }
    // Runs before the members are destroyed, so logging is reset while the stream behind the sink
    // still exists.
    void TearDown() override { reset_logging(); }
    std::ostringstream out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

TEST_F(LogTest, EventsCarryLevelAndTarget) {
    log::info("veltrock::session", "caught up at tick {}", 42);
    const std::string text = out.str();
    EXPECT_NE(text.find("info"), std::string::npos);
    EXPECT_NE(text.find("veltrock::session: caught up at tick 42"), std::string::npos);
}

TEST_F(LogTest, LevelsFilterPerTargetLongestPrefixWins) {
    // No prefix matches this target, so the general level, Info, applies and drops a debug
    // message.
    log::debug("veltrock::net", "hidden");
    log::debug("veltrock::session", "shown {}", 1);
    log::warn("veltrock::session::quiet", "hidden too");
    log::error("veltrock::session::quiet", "shown {}", 2);
    const std::string text = out.str();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown 1"), std::string::npos);
    EXPECT_NE(text.find("shown 2"), std::string::npos);
}

TEST_F(LogTest, SetUpOnlyOnce) {
    // The refused second call must leave the first setup working, which the message reaching the
    // old sink shows.
    EXPECT_FALSE(init_logging(LogSettings{}));
    log::info("veltrock::engine", "still here");
    EXPECT_NE(out.str().find("still here"), std::string::npos);
}

}  // namespace
}  // namespace veltrock::engine
