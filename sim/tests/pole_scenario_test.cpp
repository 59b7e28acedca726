// The pole from end to end on the playground, driven by scripted input alone: a climber walks from
// the spawn to the pole leaning on the wall, picks it up, runs with it lowered, plants it in front
// of the 6-high cube, rides it up, vaults off and comes to stand on the cube's top.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "sim/items.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

using testing::Harness;
using testing::RecordedEvent;

constexpr std::uint8_t kVaulter = 0;
constexpr std::uint64_t kPole = 0;  // the playground's first item

// The cube of size 6: x -29 to -23, z -36 to -30, top at 6.
constexpr float kCubeTop = 6.0f;
constexpr float kCubeMinX = -29.0f, kCubeMaxX = -23.0f;
constexpr float kCubeMinZ = -36.0f, kCubeMaxZ = -30.0f;

// Look yaws: 0 looks along -z, pi / 2 along -x.
constexpr float kLookPlusX = -pm::kPi / 2.0f;
constexpr float kLookMinusX = pm::kPi / 2.0f;
constexpr float kLookMinusZ = 0.0f;

// The script, in ticks. The climber walks along +x to the pole (in reach from about tick 68),
// runs back along -x to the cube's line, turns and runs along -z at it, plants with the tip a
// little short of its face and vaults once the pole has lifted it about half way up.
constexpr std::uint64_t kToPoleFrom = 20;
constexpr std::uint64_t kUse = 70;
constexpr std::uint64_t kRunFrom = 75;
constexpr std::uint64_t kTurn = 291;
constexpr std::uint64_t kPlant = 455;
constexpr std::uint64_t kVault = 469;
constexpr std::uint64_t kScenarioTicks = 640;

void write_script(testing::Script& s) {
    s.during(kVaulter, kToPoleFrom, kUse).look(kLookPlusX).keys(1, 0);
    s.at(kVaulter, kUse).hold(Buttons::USE);
    s.during(kVaulter, kRunFrom, kTurn).look(kLookMinusX).keys(1, 0).run();
    s.during(kVaulter, kTurn, kPlant + 1).look(kLookMinusZ).keys(1, 0).run();
    s.at(kVaulter, kPlant).hold(Buttons::PRIMARY_PRESSED);
    s.during(kVaulter, kPlant + 1, kVault + 1).hold(Buttons::PRIMARY);
    s.at(kVaulter, kVault).jump();
    // Nothing after the vault: the flight and the landing are the body's own.
}

bool on_the_cube(const Avatar& a) {
    return a.grounded && a.ground_owner.kind == OwnerKind::Box && a.ground_owner.box_size == 6.0f;
}

// Per tick after the step that read the tick's input.
struct Frame {
    Vec3 feet;
    Vec3 velocity;
    bool grounded = false;
    bool on_cube = false;
    bool upright = false;
    ItemInReach item_in_reach = ItemInReach::None;
    std::optional<std::uint64_t> held_item;
    float pole_lowering = 0.0f;
    PoleRide ride;
    std::vector<AvatarEvent> events;
    std::uint64_t hash = 0;
};

struct VaultRun {
    std::vector<Frame> frames;  // frames[t]: after the step of tick t
    std::vector<RecordedEvent> events;
};

VaultRun vault_onto_the_cube() {
    Harness h(playground_level());
    h.add(kVaulter);  // at the spawn, no placing
    write_script(h.script());
    VaultRun run;
    h.on_tick([&](const Sim& sim) {
        const Avatar& a = sim.avatars.at(kVaulter);
        Frame f;
        f.feet = sim.physics.translation(a.body);
        f.velocity = sim.physics.linvel(a.body);
        f.grounded = a.grounded;
        f.on_cube = on_the_cube(a);
        f.upright = a.upright;
        f.item_in_reach = a.item_in_reach;
        f.held_item = a.held_item;
        f.pole_lowering = a.pole_lowering;
        f.ride = a.pole_ride;
        f.events = a.events;
        f.hash = sim.state_hash();
        run.frames.push_back(f);
    });
    h.run(kScenarioTicks);
    run.events = h.events();
    return run;
}

std::vector<std::uint64_t> ticks_of(const VaultRun& run, AvatarEventKind kind) {
    std::vector<std::uint64_t> out;
    for (const RecordedEvent& e : run.events) {
        if (e.player == kVaulter && e.event.kind == kind) out.push_back(e.tick);
    }
    return out;
}

bool inside_cube_top(Vec3 feet) {
    return feet.x > kCubeMinX && feet.x < kCubeMaxX && feet.z > kCubeMinZ && feet.z < kCubeMaxZ;
}

class PoleVaultScenario : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { run_ = new VaultRun(vault_onto_the_cube()); }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    static const VaultRun& run() { return *run_; }
    static const Frame& at(std::uint64_t tick) { return run_->frames.at(tick); }

  private:
    static inline VaultRun* run_ = nullptr;
};

TEST_F(PoleVaultScenario, PicksUpThePoleWhenThePromptShows) {
    ASSERT_EQ(run().frames.size(), kScenarioTicks);
    EXPECT_EQ(at(kUse - 1).item_in_reach, ItemInReach::Pole);
    EXPECT_FALSE(at(kUse - 1).held_item);
    EXPECT_EQ(ticks_of(run(), AvatarEventKind::PickedUp), std::vector<std::uint64_t>{kUse});
    EXPECT_EQ(at(kUse).events, std::vector{AvatarEvent::picked_up(ItemKind::Pole, kPole)});
    // Carried from there to the vault.
    for (std::uint64_t t = kUse; t < kVault; ++t) {
        ASSERT_EQ(at(t).held_item, std::optional<std::uint64_t>{kPole}) << "tick " << t;
    }
}

TEST_F(PoleVaultScenario, RunningLowersThePoleAndThePressPlantsItShortOfTheCube) {
    EXPECT_GT(at(kPlant - 1).pole_lowering, 0.5f);
    EXPECT_GT(-at(kPlant - 1).velocity.z, 8.0f);  // running at the cube
    EXPECT_EQ(ticks_of(run(), AvatarEventKind::PolePlanted), std::vector<std::uint64_t>{kPlant});
    EXPECT_TRUE(ticks_of(run(), AvatarEventKind::NothingToPlantOn).empty());
    const PoleRide& planted = at(kPlant).ride;
    ASSERT_EQ(planted.state, PoleRideState::Planted);
    EXPECT_NEAR(planted.tip.y, 0.0f, 1e-3f);  // on the ground,
    EXPECT_GT(planted.tip.z, kCubeMaxZ);      // before the cube's face
    EXPECT_LT(planted.tip.z, kCubeMaxZ + 2.0f);
    EXPECT_GT(planted.tip.x, kCubeMinX);
    EXPECT_LT(planted.tip.x, kCubeMaxX);
    EXPECT_NEAR(planted.plant_facing.z, -1.0f, 1e-3f);
    EXPECT_GT(planted.plant_speed, 8.0f);
}

TEST_F(PoleVaultScenario, RidesThePoleUpAndVaultsOff) {
    float rise = 0.0f;
    for (std::uint64_t t = kPlant + 1; t < kVault; ++t) {
        ASSERT_EQ(at(t).ride.state, PoleRideState::Riding) << "tick " << t;
        EXPECT_GT(at(t).feet.y, at(t - 1).feet.y) << "tick " << t;
        rise = at(t).feet.y;
    }
    EXPECT_GT(rise, 3.0f);
    EXPECT_TRUE(ticks_of(run(), AvatarEventKind::Bonk).empty());
    EXPECT_TRUE(ticks_of(run(), AvatarEventKind::PoleSlipped).empty());

    // The ride ends, the pole is let go and the leap follows, in that order, in the vault tick.
    const std::vector<AvatarEvent>& vault = at(kVault).events;
    ASSERT_GE(vault.size(), 3u);
    EXPECT_EQ(vault[0].kind, AvatarEventKind::PoleRideEnded);
    EXPECT_EQ(vault[1], AvatarEvent::dropped(kPole));
    EXPECT_EQ(vault[2].kind, AvatarEventKind::PoleLeap);
    EXPECT_EQ(ticks_of(run(), AvatarEventKind::PoleRideEnded), std::vector<std::uint64_t>{kVault});
    EXPECT_EQ(ticks_of(run(), AvatarEventKind::PoleLeap), std::vector<std::uint64_t>{kVault});
    EXPECT_FALSE(at(kVault).ride.active());
    EXPECT_FALSE(at(kVault).held_item);
    // Pushed on along the plant facing and upward.
    EXPECT_LT(at(kVault).velocity.z, at(kVault - 1).velocity.z - 6.0f);
    EXPECT_GT(at(kVault).velocity.y, at(kVault - 1).velocity.y + 4.0f);
}

TEST_F(PoleVaultScenario, LandsOnTheCubeTopAndStandsThere) {
    // The first tick after the vault that finds the climber on the cube is a landing.
    std::optional<std::uint64_t> landing;
    for (std::uint64_t t = kVault + 1; t < kScenarioTicks && !landing; ++t) {
        if (at(t).on_cube) landing = t;
    }
    ASSERT_TRUE(landing);
    const std::vector<std::uint64_t> landed = ticks_of(run(), AvatarEventKind::Landed);
    EXPECT_NE(std::find(landed.begin(), landed.end(), *landing), landed.end());
    EXPECT_FALSE(at(*landing - 1).grounded);
    EXPECT_TRUE(inside_cube_top(at(*landing).feet));
    // Not so fast that it counts as a fall.
    EXPECT_TRUE(ticks_of(run(), AvatarEventKind::Falling).empty());
    EXPECT_TRUE(ticks_of(run(), AvatarEventKind::HardLanding).empty());

    // Half a second to come to rest, then at least a second standing on the top.
    const std::uint64_t settled = *landing + 30;
    ASSERT_GE(kScenarioTicks, settled + 60);
    for (std::uint64_t t = settled; t < kScenarioTicks; ++t) {
        const Frame& f = at(t);
        ASSERT_TRUE(f.on_cube) << "tick " << t;
        ASSERT_TRUE(f.upright) << "tick " << t;
        ASSERT_NEAR(f.feet.y, kCubeTop, 0.02f) << "tick " << t;
        ASSERT_TRUE(inside_cube_top(f.feet)) << "tick " << t;
        const Vec3 across{f.velocity.x, 0.0f, f.velocity.z};
        ASSERT_LT(across.length(), 0.5f) << "tick " << t;
    }
    EXPECT_LT(at(kScenarioTicks - 1).velocity.length(), 0.05f);
}

TEST_F(PoleVaultScenario, TwoRunsAgreeEveryTick) {
    const VaultRun again = vault_onto_the_cube();
    ASSERT_EQ(again.frames.size(), run().frames.size());
    for (std::size_t t = 0; t < again.frames.size(); ++t) {
        ASSERT_EQ(again.frames[t].hash, run().frames[t].hash) << "tick " << t;
    }
}

}  // namespace
}  // namespace veltrock::sim
