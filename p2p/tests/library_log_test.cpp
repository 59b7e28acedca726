/*
 * Sends lines for two targets through the program's log into a string stream, then searches the
 * text for what passed the filters. The general level is Warn, with one target lowered to Debug.
 */
#include "p2p/library_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace veltrock::p2p {
namespace {

// The network libraries' lines land in the program's log, under its settings' filters.
TEST(LibraryLog, LinesGoToTheProgramLogThroughItsTargetFilters) {
    reset_logging();
    std::ostringstream out;
    LogSettings settings;
    settings.level = LogLevel::Warn;
    // The override lets kLogTarget's info line through, while the same level under veltrock::net
    // falls below Warn and is dropped.
    settings.targets = {{std::string(kLogTarget), LogLevel::Debug}};
    settings.sinks = {std::make_shared<spdlog::sinks::ostream_sink_mt>(out)};
    ASSERT_TRUE(init_logging(std::move(settings)));

    log::info(kLogTarget, "endpoint line {}", 1);
    log::info("veltrock::net", "hidden");
    log::warn("veltrock::net", "network line {}", 2);
    reset_logging();

    const std::string text = out.str();
    EXPECT_NE(text.find(" info veltrock::p2p: endpoint line 1"), std::string::npos) << text;
    EXPECT_NE(text.find(" warning veltrock::net: network line 2"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

}  // namespace
}  // namespace veltrock::p2p
