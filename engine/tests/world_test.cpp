/*
 * Exercises entities, components, queries and resources through World's own calls, with small
 * local structs as the stored types. Each test builds a fresh World, so no slot, tick or resource
 * carries over to another. The change-detection tests save a tick, advance the world past it,
 * write, and then ask what is newer than the saved tick.
 */
#include "engine/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace veltrock::engine {
namespace {

struct Position {
    float x = 0, y = 0;
};
struct Velocity {
    float dx = 0, dy = 0;
};
struct Tag {};
struct Score {
    int value = 0;
};

TEST(World, DespawnedIdIsNotAliveEvenWhenItsSlotIsReused) {
    World world;
    const Entity a = world.spawn(Position{1, 2});
    ASSERT_TRUE(world.despawn(a));
    const Entity b = world.spawn(Position{3, 4});
    // The slot is reused, so only the generation tells the old handle from the new one.
    EXPECT_EQ(a.index, b.index);
    EXPECT_NE(a.generation, b.generation);
    EXPECT_FALSE(world.alive(a));
    EXPECT_EQ(world.get<Position>(a), nullptr);
    EXPECT_FALSE(world.insert(a, Velocity{}));
    EXPECT_FALSE(world.despawn(a));
    // The stale insert and despawn through `a` must not reach the slot's new occupant, so `b`
    // still holds its 3.
    EXPECT_EQ(world.get<Position>(b)->x, 3);
}

TEST(World, ComponentsInsertOverwriteRemoveTake) {
    World world;
    const Entity e = world.spawn(Position{1, 1}, Tag{});
    EXPECT_TRUE(world.has<Tag>(e));
    world.insert(e, Position{5, 6});
    EXPECT_EQ(world.get<Position>(e)->x, 5);
    // Moves the value out to the caller, so the later has() is false while the entity itself stays
    // alive.
    auto taken = world.take<Position>(e);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->y, 6);
    EXPECT_FALSE(world.has<Position>(e));
    EXPECT_TRUE(world.remove<Tag>(e));
    EXPECT_FALSE(world.remove<Tag>(e));
    EXPECT_TRUE(world.alive(e));
}

TEST(World, MoveOnlyComponentsAndSwapRemoveKeepOthersIntact) {
    World world;
    std::vector<Entity> es;
    for (int i = 0; i < 5; ++i) es.push_back(world.spawn(std::make_unique<int>(i)));
    // Both removals hit the middle of the sequence. A store that fills a hole with its last
    // element must also update that element's lookup, or a survivor would read another entity's
    // number.
    world.despawn(es[1]);
    world.despawn(es[3]);
    for (int i : {0, 2, 4}) EXPECT_EQ(**world.get<std::unique_ptr<int>>(es[i]), i);
}

TEST(Query, SeveralComponentsOnlyEntitiesWithAll) {
    World world;
    const Entity both = world.spawn(Position{1, 0}, Velocity{2, 0});
    world.spawn(Position{10, 0});
    world.spawn(Velocity{20, 0});
    int n = 0;
    for (auto [e, p, v] : world.query<Position, const Velocity>()) {
        EXPECT_EQ(e, both);
        // Writes through the query element into the store: 1 + 2 gives the 3 read back by get()
        // after the loop.
        p.x += v.dx;
        ++n;
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(world.get<Position>(both)->x, 3);
}

TEST(Query, WithWithoutAndByEntity) {
    World world;
    const Entity tagged = world.spawn(Position{}, Tag{});
    const Entity plain = world.spawn(Position{});
    EXPECT_EQ(world.query<const Position>().with<Tag>().count(), 1u);
    EXPECT_EQ(world.query<const Position>().without<Tag>().count(), 1u);
    EXPECT_TRUE(world.query<const Position>().with<Tag>().get(tagged));
    EXPECT_FALSE(world.query<const Position>().with<Tag>().get(plain));
    // A type nobody ever carried: With matches nothing, Without everything.
    EXPECT_EQ(world.query<const Position>().with<Score>().count(), 0u);
    // Neither entity has a Score, so excluding it leaves both.
    EXPECT_EQ(world.query<const Position>().without<Score>().count(), 2u);
    EXPECT_EQ(world.query<const Score>().count(), 0u);
}

TEST(Query, ReadOnlyOnAConstWorld) {
    World world;
    world.spawn(Position{1, 2}, Tag{});
    const World& view = world;
    int n = 0;
    for (auto [e, p] : view.query<const Position>().with<Tag>()) n += static_cast<int>(p.y);
    EXPECT_EQ(n, 2);
}

TEST(Query, SingleReportsNoneAndMany) {
    World world;
    EXPECT_EQ(world.query<const Tag>().single().error(), QuerySingleError::NoEntities);
    const Entity a = world.spawn(Tag{});
    auto one = world.query<const Tag>().single();
    ASSERT_TRUE(one);
    // Element 0 of a query item is the entity; the components follow it.
    EXPECT_EQ(std::get<0>(*one), a);
    world.spawn(Tag{});
    EXPECT_EQ(world.query<const Tag>().single().error(), QuerySingleError::MultipleEntities);
}

TEST(Query, AddedAndChangedAreRelativeToTheGivenTick) {
    World world;
    const Entity old = world.spawn(Score{1});
    const Tick seen = world.increment_change_tick();
    // Moves the world on from the saved tick, so the spawn and the write below are stamped later
    // than `seen`.
    world.increment_change_tick();
    const Entity fresh = world.spawn(Score{2});
    auto added = world.query<const Score>(seen).added<Score>();
    ASSERT_EQ(added.count(), 1u);
    EXPECT_TRUE(added.get(fresh));
    EXPECT_FALSE(world.query<const Score>(seen).changed<Score>().get(old));
    world.get_mut<Score>(old)->value = 5;
    EXPECT_TRUE(world.query<const Score>(seen).changed<Score>().get(old));
    // Writing to an existing component makes it changed but not added: its insertion still
    // predates `seen`.
    EXPECT_FALSE(world.query<const Score>(seen).added<Score>().get(old));
    // Reading through a const element marks nothing; a mutable element marks what it visits.
    const Tick later = world.increment_change_tick();
    world.increment_change_tick();
    for (auto [e, s] : world.query<const Score>()) (void)s;
    EXPECT_EQ(world.query<const Score>(later).changed<Score>().count(), 0u);
    for (auto [e, s] : world.query<Score>()) (void)s;
    EXPECT_EQ(world.query<const Score>(later).changed<Score>().count(), 2u);
}

TEST(Resources, InsertGetRemoveOptional) {
    World world;
    EXPECT_EQ(world.get_resource<Score>(), nullptr);
    // The death test runs its statement in a child process, so this world remains usable for the
    // steps below.
    EXPECT_DEATH((void)world.resource<Score>(), "resource .*Score.* is not in the world\n");
    world.insert_resource(Score{3});
    EXPECT_EQ(world.resource<Score>().value, 3);
    EXPECT_EQ(world.init_resource<Score>().value, 3);  // present: kept
    world.resource_mut<Score>().value = 4;
    auto taken = world.take_resource<Score>();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->value, 4);
    EXPECT_FALSE(world.has_resource<Score>());
    EXPECT_FALSE(world.remove_resource<Score>());
}

TEST(Resources, ChangeTicks) {
    World world;
    world.insert_resource(Score{});
    const Tick t = world.increment_change_tick();
    // Insertion counts as a change too, so it is reported relative to tick 0.
    EXPECT_TRUE(world.resource_changed_since<Score>(0));
    EXPECT_FALSE(world.resource_changed_since<Score>(t));
    world.increment_change_tick();
    (void)world.resource<Score>();
    EXPECT_FALSE(world.resource_changed_since<Score>(t));
    // Asking for mutable access is enough to mark the resource changed, even though nothing is
    // written here.
    world.resource_mut<Score>();
    EXPECT_TRUE(world.resource_changed_since<Score>(t));
    EXPECT_FALSE(world.resource_added_since<Score>(t));
}

// Appends its name to a shared log when destroyed. A moved-from probe has a null log and stays
// silent, so each name is logged once, by its final holder. Move assignment overwrites the
// target's name without logging it, so a replacement shows in the log only if the old value is
// really destroyed.
struct DropProbe {
    std::shared_ptr<std::vector<std::string>> log;
    std::string name;
    DropProbe(std::shared_ptr<std::vector<std::string>> l, std::string n)
        : log(std::move(l)), name(std::move(n)) {}
    DropProbe(DropProbe&&) = default;
    DropProbe& operator=(DropProbe&&) = default;
    ~DropProbe() {
        if (log) log->push_back(name);
    }
};

TEST(Resources, ReplacedValueIsDestroyedAndWorldTearsDownInReverseOrder) {
    // Declared outside the inner block so that it can still be read after the world is gone.
    auto log = std::make_shared<std::vector<std::string>>();
    {
        World world;
        world.emplace_resource<DropProbe>(log, "first");
        world.emplace_resource<DropProbe>(log, "second");
        EXPECT_EQ(*log, std::vector<std::string>{"first"});
        world.emplace_resource<Score>();
        world.spawn(DropProbe(log, "component"));
    }
    // "first" was logged at its replacement; teardown then destroys the later-spawned component
    // before the earlier-inserted resource "second".
    EXPECT_EQ(*log, (std::vector<std::string>{"first", "component", "second"}));
}

}  // namespace
}  // namespace veltrock::engine
