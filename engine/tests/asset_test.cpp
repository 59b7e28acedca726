/*
 * Exercises asset stores, event queues and embedded files. An Assets store hands out counted
 * handles and records what happens as events, which a test reads through its own cursor; the
 * cursor remembers how far it has read, so a second read gives just what is new. Dropping the last
 * handle frees nothing by itself: maintain() does that, called directly or in the course of
 * App::update().
 */
#include "engine/asset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/events.h"

namespace veltrock::engine {
namespace {

struct Material {
    float fog_start = 90;
};

// Reading moves the cursor on, so a call also serves to discard earlier events, as some tests do
// with the Added event.
std::vector<AssetEventKind> drain(const Assets<Material>& store,
                                  EventCursor<AssetEvent<Material>>& cursor) {
    std::vector<AssetEventKind> kinds;
    for (const auto& e : store.events().read(cursor)) kinds.push_back(e.kind);
    return kinds;
}

TEST(Assets, ReplacedInPlaceKeepsTheHandleAndRaisesOneModifiedEvent) {
    Assets<Material> store;
    EventCursor<AssetEvent<Material>> cursor;
    const Handle<Material> h = store.add(Material{90});
    EXPECT_EQ(drain(store, cursor), std::vector<AssetEventKind>{AssetEventKind::Added});

    ASSERT_TRUE(store.replace(h.id(), Material{700}));
    EXPECT_EQ(store.get(h)->fog_start, 700);
    EXPECT_EQ(store.size(), 1u);
    const auto& events = store.events();
    std::vector<AssetEvent<Material>> seen;
    for (const auto& e : events.read(cursor)) seen.push_back(e);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (AssetEvent<Material>{AssetEventKind::Modified, h.id()}));
}

TEST(Assets, GetMutRaisesModifiedAndGetDoesNot) {
    Assets<Material> store;
    EventCursor<AssetEvent<Material>> cursor;
    const Handle<Material> h = store.add(Material{});
    drain(store, cursor);
    (void)store.get(h);
    EXPECT_TRUE(drain(store, cursor).empty());
    store.get_mut(h)->fog_start = 5;
    EXPECT_EQ(drain(store, cursor), std::vector<AssetEventKind>{AssetEventKind::Modified});
}

TEST(Assets, FreedWhenTheLastStrongHandleIsDropped) {
    Assets<Material> store;
    EventCursor<AssetEvent<Material>> cursor;
    AssetId<Material> id;
    {
        Handle<Material> a = store.add(Material{});
        id = a.id();
        EXPECT_EQ(drain(store, cursor), std::vector<AssetEventKind>{AssetEventKind::Added});
        Handle<Material> b = a;
        EXPECT_EQ(a.strong_count(), 2);
        // One of two counted handles goes and b remains, so the maintain() below must keep the
        // asset.
        a = Handle<Material>();
        store.maintain();
        EXPECT_TRUE(store.contains(id));  // b still holds it
    }
    EXPECT_TRUE(store.contains(id));  // freed at maintenance, not in the destructor
    EXPECT_EQ(store.maintain(), 1u);
    EXPECT_FALSE(store.contains(id));
    EXPECT_EQ(store.get(id), nullptr);
    EXPECT_EQ(drain(store, cursor), std::vector<AssetEventKind>{AssetEventKind::Removed});
    // The slot is reused under a new generation: the old id names nothing.
    const Handle<Material> again = store.add(Material{1});
    EXPECT_EQ(again.id().index, id.index);
    EXPECT_FALSE(store.contains(id));
}

TEST(Assets, HandleMadeAgainBeforeMaintenanceKeepsTheAsset) {
    Assets<Material> store;
    AssetId<Material> id = store.add(Material{}).id();  // handle dropped at once
    // The first handle is gone but maintain() has not run, so the id can still give a handle.
    // maintain() then has to notice the new handle and not act on the earlier drop alone.
    const Handle<Material> revived = store.strong_handle(id);
    EXPECT_EQ(store.maintain(), 0u);
    EXPECT_TRUE(store.contains(id));
    EXPECT_TRUE(revived);
}

// survivor is declared outside the block so that its destructor runs after the store's; a handle
// must therefore not rely on the store being alive when it is dropped.
TEST(Assets, RemovedExplicitlyAndHandlesOutlivingTheStore) {
    Handle<Material> survivor;
    {
        Assets<Material> store;
        survivor = store.add(Material{3});
        const Handle<Material> other = store.add(Material{4});
        // remove() hands the value back and takes the asset out at once, even though other is
        // still a strong handle.
        EXPECT_EQ(store.remove(other.id())->fog_start, 4);
        EXPECT_FALSE(store.contains(other.id()));
        EXPECT_EQ(store.maintain(), 0u);  // the stale drop of `other` later is ignored
    }
    EXPECT_TRUE(survivor);  // dropping it after the store is gone is harmless
}

TEST(Assets, AppMaintainsStoresOncePerFrame) {
    App app;
    app.init_asset<Material>();
    Handle<Material> h = app.world().resource_mut<Assets<Material>>().add(Material{});
    const AssetId<Material> id = h.id();
    app.update();
    EXPECT_TRUE(app.world().resource<Assets<Material>>().contains(id));
    // The update before this kept the asset because h was held; the one after it frees the asset.
    h = {};
    app.update();
    EXPECT_FALSE(app.world().resource<Assets<Material>>().contains(id));
}

// Events outlive one update() and go at the second: 1 is sent before both updates and is dropped,
// 2 has been through one and stays. So late, reading for the first time, gets 2 and 3, while early
// has already read 2 and gets 3.
TEST(Events, EachReaderSeesEachEventOnceAndEventsAgeAfterTwoUpdates) {
    Events<int> events;
    EventCursor<int> early, late;
    events.send(1);
    events.update();
    events.send(2);
    std::vector<int> got;
    for (int v : events.read(early)) got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(events.read(early).empty());
    events.update();  // drops 1
    events.send(3);
    got.clear();
    for (int v : events.read(late)) got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{2, 3}));
    got.clear();
    for (int v : events.read(early)) got.push_back(v);
    EXPECT_EQ(got, std::vector<int>{3});
}

TEST(Events, NextStopsWhereTheReaderStops) {
    Events<int> events;
    EventCursor<int> cursor;
    for (int v : {1, 2, 3}) events.send(v);
    ASSERT_NE(events.next(cursor), nullptr);
    // This is the second call, so it gives 2; the assertion above already consumed 1.
    EXPECT_EQ(*events.next(cursor), 2);
    EXPECT_EQ(events.unread(cursor), 1u);
    std::vector<int> rest;
    for (int v : events.read(cursor)) rest.push_back(v);
    EXPECT_EQ(rest, std::vector<int>{3});
    EXPECT_EQ(events.next(cursor), nullptr);
}

TEST(EmbeddedAssets, ByNameAndRejectsMalformedPaths) {
    EmbeddedAssets embedded;
    const std::string path = embedded_path("veltrock/shaders/toon.glsl");
    EXPECT_EQ(path, "embedded://veltrock/shaders/toon.glsl");
    ASSERT_TRUE(embedded.insert_text(path, "#version 450\n"));
    EXPECT_EQ(embedded.text(path), "#version 450\n");
    EXPECT_FALSE(embedded.text("embedded://veltrock/shaders/terrain.glsl"));
    // The rejected forms are a missing scheme, nothing after the scheme, an empty segment, a
    // parent segment and a trailing slash. The check of paths() afterwards shows that none of them
    // was stored.
    for (const char* bad : {"veltrock/toon.glsl", "embedded://", "embedded://veltrock//toon.glsl",
                            "embedded://veltrock/../secret", "embedded://veltrock/"})
        EXPECT_FALSE(embedded.insert_text(bad, "x")) << bad;
    EXPECT_EQ(embedded.paths(), std::vector<std::string>{path});
}

}  // namespace
}  // namespace veltrock::engine
