/*
 * Drives an App frame by frame through update() or run() and compares what its systems recorded
 * with the expected result. Systems write to resources in the World, often the Log that the
 * fixture inserts, where the order of entries is the order of execution. The tests go from
 * ordering by stage, set, chain and direct reference to the moment queued commands take effect,
 * then to change detection, exit codes and plugins.
 */
#include "engine/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrock::engine {
namespace {

using Log = std::vector<std::string>;

// Appends its name to the Log resource when run.
auto note(std::string name) {
    // The name is captured by value, so the system can outlive the call to note(). It needs a Log
    // in the World, which AppTest inserts.
    return [name](World& w) { w.resource_mut<Log>().push_back(name); };
}

struct ControlsSet {};
struct SessionSet {};
struct LateSet {};
struct SetA {};
struct SetB {};

class AppTest : public ::testing::Test {
  protected:
    AppTest() { app.insert_resource(Log{}); }
    const Log& log() { return app.world().resource<Log>(); }
    App app;
};

TEST_F(AppTest, StartupStagesRunOnceThenEveryFrameStageInOrder) {
    // Added in scrambled order: the stage decides, not the order of adding.
    app.add_systems(Stage::Last, note("last"));
    app.add_systems(Stage::Update, note("update"));
    app.add_systems(Stage::Startup, note("startup"));
    app.add_systems(Stage::PostUpdate, note("post"));
    app.add_systems(Stage::PreStartup, note("pre-startup"));
    app.add_systems(Stage::First, note("first"));
    app.add_systems(Stage::PreUpdate, note("pre-update"));
    app.update();
    app.update();
    EXPECT_EQ(log(), (Log{"pre-startup", "startup", "first", "pre-update", "update", "post", "last",
                          "first", "pre-update", "update", "post", "last"}));
}

TEST_F(AppTest, SessionSetRunsAfterControlsSetWhateverTheOrderOfAdding) {
    app.add_systems(Stage::Update,
                    system(note("session")).in_set<SessionSet>().after<ControlsSet>());
    // ControlsSet has no member yet at this point, so a constraint on a set has to hold for
    // systems added later too.
    app.add_systems(Stage::Update,
                    system(note("camera")).after<ControlsSet>().before<SessionSet>());
    app.add_systems(Stage::Update, system(note("controls")).in_set<ControlsSet>());
    app.add_systems(Stage::Update, system(note("menu")).before<ControlsSet>());
    app.update();
    EXPECT_EQ(log(), (Log{"menu", "controls", "camera", "session"}));
}

TEST_F(AppTest, ChainedSystemsRunInTheirOrder) {
    // Without the chain, "b" and "c" (unconstrained, added earlier) would run before "late"
    // and "a" would run last.
    app.add_systems(Stage::Update, chain(system(note("a")).after<LateSet>(), note("b"), note("c")));
    app.add_systems(Stage::Update, system(note("late")).in_set<LateSet>());
    app.update();
    EXPECT_EQ(log(), (Log{"late", "a", "b", "c"}));
}

// The adding order is x1, x2, y, late. x1 waits for late, while x2 is in the same group but not
// ordered against x1, so it runs first; y waits for both members of the group.
TEST_F(AppTest, ChainOfGroupsOrdersWholeGroups) {
    app.add_systems(Stage::Update,
                    chain(systems(system(note("x1")).after<LateSet>(), note("x2")), note("y")));
    app.add_systems(Stage::Update, system(note("late")).in_set<LateSet>());
    app.update();
    EXPECT_EQ(log(), (Log{"x2", "late", "x1", "y"}));
}

void follow_camera(World& w) {
    w.resource_mut<Log>().push_back("follow_camera");
}
void place_tags(World& w) {
    w.resource_mut<Log>().push_back("place_tags");
}

TEST_F(AppTest, DirectSystemToSystemOrder) {
    // The reference is to the function itself and is made before follow_camera is added, so it
    // cannot be resolved on the spot.
    app.add_systems(Stage::PostUpdate, system(place_tags).after(follow_camera));
    app.add_systems(Stage::PostUpdate, follow_camera);
    app.update();
    EXPECT_EQ(log(), (Log{"follow_camera", "place_tags"}));
}

TEST_F(AppTest, SetAgainstSetOrder) {
    // The order is given between the sets and not on a system: b is added first but waits for a,
    // while free has no constraint and goes ahead of both.
    app.configure_sets(Stage::Update, system_set<SetB>().after<SetA>());
    app.add_systems(Stage::Update, system(note("b")).in_set<SetB>());
    app.add_systems(Stage::Update, system(note("free")));
    app.add_systems(Stage::Update, system(note("a")).in_set<SetA>());
    app.update();
    EXPECT_EQ(log(), (Log{"free", "a", "b"}));
}

TEST_F(AppTest, UnorderedSystemsRunInTheOrderAdded) {
    for (const char* name : {"s1", "s2", "s3", "s4"}) app.add_systems(Stage::Update, note(name));
    app.update();
    app.update();
    EXPECT_EQ(log(), (Log{"s1", "s2", "s3", "s4", "s1", "s2", "s3", "s4"}));
}

TEST_F(AppTest, OrderCycleStopsTheProgramNamingOnlyTheSystemsInvolved) {
    // The two sets wait for one another. The second argument of system() is the name that the
    // message prints.
    app.add_systems(Stage::Update, system(note("p"), "ping").in_set<SetA>().after<SetB>());
    app.add_systems(Stage::Update, system(note("q"), "pong").in_set<SetB>().after<SetA>());
    app.add_systems(Stage::Update, system(note("r"), "bystander"));
    // Asking for the order is enough to trigger the check, without running a frame. The statement
    // dies in a child process, and the newline after pong in the pattern shows that bystander does
    // not follow it in the list.
    EXPECT_DEATH((void)app.system_order(Stage::Update),
                 "system order has a cycle among: ping, pong\n");
}

struct Marker {};
struct Seen {
    std::vector<std::string> log;
};

TEST_F(AppTest, CommandsAreAppliedAtTheEndOfTheStage) {
    app.init_resource<Seen>();
    auto count_into = [](std::string who) {
        return [who](SystemContext& ctx) {
            ctx.resource_mut<Seen>().log.push_back(
                who + "=" + std::to_string(ctx.query<const Marker>().count()));
        };
    };
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        if (ctx.first_run()) ctx.commands().spawn(Marker{});
    });
    // Added after the spawner but not ordered against it, so it still counts 0; the spawn is
    // applied once Update ends, and PostUpdate counts 1.
    app.add_systems(Stage::Update, count_into("same-stage"));
    app.add_systems(Stage::PostUpdate, count_into("next-stage"));
    app.update();
    EXPECT_EQ(app.world().resource<Seen>().log,
              (std::vector<std::string>{"same-stage=0", "next-stage=1"}));
}

TEST_F(AppTest, SystemOrderedAfterACommandQueuerSeesItsCommands) {
    app.init_resource<Seen>();
    // The chain is an explicit order, which makes the first system's commands apply before the
    // second runs. The unordered pair in the test above has to wait for the end of the stage.
    app.add_systems(Stage::PostUpdate,
                    chain([](SystemContext& ctx) { ctx.commands().spawn(Marker{}); },
                          [](SystemContext& ctx) {
                              ctx.resource_mut<Seen>().log.push_back(
                                  std::to_string(ctx.query<const Marker>().count()));
                          }));
    app.update();
    EXPECT_EQ(app.world().resource<Seen>().log, std::vector<std::string>{"1"});
}

TEST_F(AppTest, PreStartupCommandsAreAppliedBeforeStartup) {
    struct Materials {
        int n = 7;
    };
    app.add_systems(Stage::PreStartup,
                    [](SystemContext& ctx) { ctx.commands().insert_resource(Materials{}); });
    app.add_systems(Stage::Startup, [](SystemContext& ctx) {
        ctx.resource_mut<Log>().push_back(ctx.get_resource<Materials>() ? "found" : "missing");
    });
    app.update();
    EXPECT_EQ(log(), Log{"found"});
}

// The Marker is queued in frame 2 and applied when Update ends. The PostUpdate system sees it in
// frame 2, the two Update systems in frame 3, and frames 4 and 5 show that it is not counted
// again.
TEST_F(AppTest, AddedSinceLastRunIsSeenExactlyOncePerSystem) {
    struct Counts {
        int before_spawner = 0, after_spawner = 0, later_stage = 0;
    };
    app.init_resource<Counts>();
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        ctx.resource_mut<Counts>().before_spawner +=
            static_cast<int>(ctx.query<const Marker>().added<Marker>().count());
    });
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        // Spawns one entity in the second frame only.
        if (++ctx.local<int>() == 2) ctx.commands().spawn(Marker{});
    });
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        ctx.resource_mut<Counts>().after_spawner +=
            static_cast<int>(ctx.query<const Marker>().added<Marker>().count());
    });
    app.add_systems(Stage::PostUpdate, [](SystemContext& ctx) {
        ctx.resource_mut<Counts>().later_stage +=
            static_cast<int>(ctx.query<const Marker>().added<Marker>().count());
    });
    for (int i = 0; i < 5; ++i) app.update();
    const Counts& c = app.world().resource<Counts>();
    EXPECT_EQ(c.before_spawner, 1);
    EXPECT_EQ(c.after_spawner, 1);
    EXPECT_EQ(c.later_stage, 1);
}

TEST_F(AppTest, ResourceChangedSinceLastRun) {
    struct Fog {
        float start = 90;
    };
    app.insert_resource(Fog{});
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        if (ctx.resource_changed<Fog>()) ctx.resource_mut<Log>().push_back("sync");
    });
    app.add_systems(Stage::PostUpdate, [](SystemContext& ctx) {
        if (++ctx.local<int>() == 2) ctx.resource_mut<Fog>().start = 700;
    });
    // Frame 2's Update has already run when Fog is written, so the change shows in frame 3; frame
    // 4 checks that it is not reported twice.
    for (int i = 0; i < 4; ++i) app.update();
    // Frame 1: changed on the first run; frame 3: after the write in frame 2's PostUpdate.
    EXPECT_EQ(log(), (Log{"sync", "sync"}));
}

TEST_F(AppTest, ChangesBetweenFramesAreSeenEvenByTheLastSystemToRun) {
    struct Flag {
        bool on = false;
    };
    app.insert_resource(Flag{});
    app.add_systems(Stage::Last, [](SystemContext& ctx) {
        if (ctx.resource_changed<Flag>()) ctx.resource_mut<Log>().push_back("changed");
    });
    app.update();
    app.update();
    // Written outside a system, after the Last system's run in frame 2. The write must count as
    // later than that run, or frame 3 would miss it. Frame 1 logs because a first run sees the
    // resource as changed; frames 2 and 4 log nothing.
    app.world().resource_mut<Flag>().on = true;
    app.update();
    app.update();
    EXPECT_EQ(log(), (Log{"changed", "changed"}));
}

TEST_F(AppTest, EachSystemHasItsOwnLocals) {
    auto counter = [](SystemContext& ctx) {
        ctx.resource_mut<Log>().push_back(std::to_string(++ctx.local<int>()));
    };
    // The same lambda is added twice. If locals were kept by type instead of per added system, the
    // log would read 1, 2, 3, 4.
    app.add_systems(Stage::Update, systems(counter, counter));
    app.update();
    app.update();
    EXPECT_EQ(log(), (Log{"1", "1", "2", "2"}));
}

TEST_F(AppTest, ExitRequestedWithStatusStopsTheFrames) {
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        ctx.resource_mut<Log>().push_back("frame");
        if (ctx.resource<Log>().size() == 3) request_exit(ctx.world(), AppExit::failure(3));
    });
    EXPECT_FALSE(app.update());
    EXPECT_FALSE(app.update());
    const auto exit = app.update();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 3);
    EXPECT_FALSE(exit->is_success());
    EXPECT_EQ(app.update(), exit);  // no further frames
    EXPECT_EQ(log().size(), 3u);
}

// Both requests fall in frame 4. The success from Update does not end the frame early, so Last
// still runs, and its failure then replaces the success.
TEST_F(AppTest, RunLoopsUntilExitAndAFailureOutranksASuccess) {
    app.add_systems(Stage::Update, [](SystemContext& ctx) {
        if (++ctx.local<int>() == 4) request_exit(ctx.world(), AppExit::success());
    });
    app.add_systems(Stage::Last, [](SystemContext& ctx) {
        if (++ctx.local<int>() == 4) request_exit(ctx.world(), AppExit::failure(2));
    });
    EXPECT_EQ(app.run(), AppExit::failure(2));
}

// A failure built from code 0 must still not count as a success, since a process status of 0 means
// success.
TEST(AppExitTest, FailureIsNeverZero) {
    EXPECT_FALSE(AppExit::failure(0).is_success());
    EXPECT_TRUE(AppExit::success().is_success());
}

struct Settings {
    int volume = 0;
};
struct SettingsPlugin {
    void build(App& app) const {
        app.insert_resource(Settings{5});
        app.add_systems(Stage::Update, [](World& w) { ++w.resource_mut<Settings>().volume; });
    }
};

// The plugin is recognised by its type on the second add. Volume goes from 5 to 6 in one frame; a
// second build would add the system again and give 7.
TEST_F(AppTest, PluginInsertsResourcesAndSystemsOnceOnly) {
    app.add_plugins(SettingsPlugin{}, SettingsPlugin{});
    EXPECT_TRUE(app.has_plugin<SettingsPlugin>());
    app.update();
    EXPECT_EQ(app.world().resource<Settings>().volume, 6);
}

}  // namespace
}  // namespace veltrock::engine
