// The tests' one wait: eventually asks until its predicate holds or its bound has passed.
#include "tests/hang_bound.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veltrock::testing {
namespace {

TEST(Eventually, AsksUntilThePredicateHolds) {
    int asks = 0;
    EXPECT_TRUE(eventually([&] { return ++asks == 3; }, std::chrono::seconds(10), std::chrono::milliseconds(0)));
    EXPECT_EQ(asks, 3);
}

TEST(Eventually, GivesUpAfterItsBoundWithOneLastAsk) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ask{};
    EXPECT_FALSE(eventually(
        [&] {
            last_ask = std::chrono::steady_clock::now();
            return false;
        },
        std::chrono::milliseconds(20), std::chrono::milliseconds(1)));
    // The last ask came after the (stretched) bound, not before it.
    EXPECT_GE(last_ask - start, hang_bound(std::chrono::milliseconds(20)));
}

TEST(Eventually, AHoldingPredicateIsAskedOnce) {
    int asks = 0;
    EXPECT_TRUE(eventually([&] { return ++asks > 0; }, std::chrono::milliseconds(0)));
    EXPECT_EQ(asks, 1);
}

}  // namespace
}  // namespace veltrock::testing
