// Broken invariants of the simulation: each stops the program with one line naming what broke.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/avatar.h"
#include "sim/check.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

// Runs calls that break an invariant inside EXPECT_DEATH, which executes them in a child process
// and matches its error output against a pattern. One test calls the reporting function directly;
// the other goes through a table of calls made with a rope that has no nodes or that the climber
// does not hold. The closing \n$ in the patterns requires the message to end the output.
TEST(BrokenInvariantDeathTest, PrintsTheFormattedLineAndAborts) {
    EXPECT_DEATH(broken_invariant("rope %llu has %s", 7ull, "no nodes"), "rope 7 has no nodes\n$");
}

Rope empty_rope(std::uint64_t id) {
    Rope r;
    r.id = id;
    r.paying_out = true;
    return r;
}

TEST(BrokenInvariantDeathTest, EachCheckNamesItsPlaceAndTheThingInvolved) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    const Case cases[] = {
        {"drop_coil", [] { empty_rope(4).drop_coil(0, {}, {0.0f, 0.0f, 1.0f}); },
         "Rope::drop_coil: rope 4 has no nodes\n$"},
        {"anchor", [] { empty_rope(5).anchor({}, {1.0f, 0.0f, 0.0f}, {}); },
         "Rope::anchor: rope 5 has no nodes\n$"},
        {"segment_at", [] { (void)empty_rope(6).segment_at(0.0f); },
         "rope 6 has fewer than 2 nodes\n$"},
        {"pull_along",
         [] {
             // Built inside the lambda, so the level is set up only when this case runs.
             Sim sim{testing::empty_level()};
             Avatar climber;
             climber.id = 3;
             Rope rope = empty_rope(8);
             (void)climber.pull_along(rope, TickInput{}, kTickSeconds, 1.0f, sim);
         },
         "pull_along: climber 3 does not hold rope 8\n$"},
    };
    // An expectation rather than an assertion, so a failing case is named and the rest still run.
    for (const Case& c : cases) EXPECT_DEATH(c.run(), c.message) << c.name;
}

}  // namespace
}  // namespace veltrock::sim
