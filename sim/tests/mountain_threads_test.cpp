// The generator's per-point stages give the same bits for any thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/mountain.h"

namespace veltrock::sim::mountain {
namespace {

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ here, and equal NaN
// patterns match.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

constexpr unsigned kThreadCounts[] = {2, 8};

TEST(MountainThreads, BaseGridsAndTerracesAreTheSameForOneTwoAndEightThreads) {
    const Noise noise(kNoiseSeed);
    const std::vector<float> levels = terrace_levels(kTerraceSeed);
    const BaseGrids one = base_grids(noise, 1);
    const std::vector<float> terraced_one =
        terrace_heights(one.heights, levels, noise, one.profile, 1);
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        const BaseGrids many = base_grids(noise, threads);
        EXPECT_TRUE(same_bits(one.heights, many.heights));
        EXPECT_TRUE(same_bits(one.erodibility, many.erodibility));
        EXPECT_TRUE(same_bits(one.profile, many.profile));
        // Both terrace runs start from the single-threaded grids, so a difference in base_grids
        // cannot show up here as a fault of the terraces.
        EXPECT_TRUE(same_bits(terraced_one,
                              terrace_heights(one.heights, levels, noise, one.profile, threads)));
    }
}

TEST(ForRowRanges, EveryRowOnceForAnyThreadCount) {
    // Zero threads must still do the work, and 50 threads for 17 rows must not yield repeated or
    // missing rows.
    for (unsigned threads : {0u, 1u, 3u, 8u, 50u}) {
        std::vector<int> seen(17, 0);
        for_row_ranges(seen.size(), threads, [&](std::size_t b, std::size_t e) {
            // The counters are incremented without a lock, which relies on the ranges being
            // disjoint. A skipped row stays 0 and fails the comparison below.
            for (std::size_t r = b; r < e; ++r) ++seen[r];
        });
        EXPECT_EQ(seen, std::vector<int>(17, 1)) << threads;
    }
}

}  // namespace
}  // namespace veltrock::sim::mountain
