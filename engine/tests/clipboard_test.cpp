/*
 * Checks the in-memory clipboard, whose copies share text and failure state, and the refusals of a
 * system clipboard that has no window.
 */
#include "engine/clipboard.h"

#include <gtest/gtest.h>

namespace veltrock::engine {
namespace {

TEST(Clipboard, InMemoryIsSharedByCopiesAndCanFail) {
    const Clipboard a = Clipboard::in_memory();
    EXPECT_EQ(a.get_text(), std::string());
    const Clipboard b = a;
    ASSERT_TRUE(a.set_text("ybndrfg8"));
    EXPECT_EQ(b.get_text(), "ybndrfg8");
    // Set through b but felt through a. While failing, reads give no value and writes are refused,
    // so the earlier text is still there afterwards.
    b.set_failing(true);
    EXPECT_FALSE(a.get_text());
    EXPECT_FALSE(a.set_text("other"));
    b.set_failing(false);
    EXPECT_EQ(a.get_text(), "ybndrfg8");
    // Separate in-memory clipboards share nothing.
    EXPECT_EQ(Clipboard::in_memory("x").get_text(), "x");
    EXPECT_EQ(a.get_text(), "ybndrfg8");
}

TEST(Clipboard, SystemOneWithoutAWindowRefuses) {
    const Clipboard system;
    EXPECT_FALSE(system.in_memory_only());
    EXPECT_FALSE(system.get_text());
    EXPECT_FALSE(system.set_text("x"));
    system.set_failing(false);  // no effect on the system clipboard
}

}  // namespace
}  // namespace veltrock::engine
