/*
 * Checks that Commands records changes to a World without making them, and that
 * CommandQueue::apply carries them out in order. Tests queue work through the fixture, apply it
 * and then look at the World.
 */
#include "engine/commands.h"

#include <gtest/gtest.h>

#include <memory>

namespace veltrock::engine {
namespace {

struct Health {
    int hp = 10;
};
struct Poisoned {};
struct Config {
    int level = 1;
};

// commands is built from world and queue, and members are initialized in declaration order, so it
// has to stay last.
class CommandsTest : public ::testing::Test {
  protected:
    World world;
    CommandQueue queue;
    Commands commands{world, queue};
};

TEST_F(CommandsTest, NothingHappensBeforeTheQueueIsApplied) {
    const Entity e = commands.spawn(Health{3}, Poisoned{}).id();
    commands.insert_resource(Config{2});
    EXPECT_TRUE(world.alive(e));         // the id is usable at once...
    EXPECT_FALSE(world.has<Health>(e));  // ...the components come with the queue
    EXPECT_FALSE(world.has_resource<Config>());
    queue.apply(world);
    EXPECT_EQ(world.get<Health>(e)->hp, 3);
    EXPECT_TRUE(world.has<Poisoned>(e));
    EXPECT_EQ(world.resource<Config>().level, 2);
    EXPECT_TRUE(queue.empty());
}

TEST_F(CommandsTest, AppliedInTheOrderQueued) {
    const Entity e = world.spawn(Health{});
    commands.entity(e).insert(Health{1});
    commands.entity(e).remove<Health>();
    commands.entity(e).insert(Health{2});
    // No Config exists yet, so the removal must do nothing; in the reverse order the test would
    // end without one.
    commands.remove_resource<Config>();
    commands.init_resource<Config>();
    queue.apply(world);
    EXPECT_EQ(world.get<Health>(e)->hp, 2);
    EXPECT_TRUE(world.has_resource<Config>());
}

TEST_F(CommandsTest, ChangesToAnEntityGoneByThenAreSkipped) {
    const Entity e = world.spawn(Health{});
    commands.entity(e).despawn();
    commands.entity(e).insert(Poisoned{});
    commands.entity(e).despawn();
    queue.apply(world);
    EXPECT_FALSE(world.alive(e));
    // The new entity takes the freed index, which would expose an insert that checked the index
    // alone.
    const Entity reused = world.spawn();
    EXPECT_EQ(reused.index, e.index);
    EXPECT_FALSE(world.has<Poisoned>(reused));  // the stale insert did not land on the new one
}

TEST_F(CommandsTest, MoveOnlyValuesAndCommandsQueuedWhileApplying) {
    // A unique_ptr cannot be copied, so the queue has to move the value in and out.
    const Entity e = commands.spawn(std::make_unique<int>(7)).id();
    // A command that queues more work: it runs within the same application.
    commands.add([this](World& w) { Commands(w, queue).insert_resource(Config{9}); });
    queue.apply(world);
    EXPECT_EQ(**world.get<std::unique_ptr<int>>(e), 7);
    EXPECT_EQ(world.resource<Config>().level, 9);
}

TEST_F(CommandsTest, AppliedChangesCarryATickAfterEveryEarlierOne) {
    // Read before anything is queued; the component must be stamped with a later tick when the
    // queue is applied, or change detection would overlook it.
    const Tick before = world.change_tick();
    const Entity e = commands.spawn(Health{}).id();
    queue.apply(world);
    EXPECT_TRUE(world.added_since<Health>(e, before));
}

}  // namespace
}  // namespace veltrock::engine
