// The one-include form compiles on its own and a minimal plugin runs through it.
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace veltrock::engine {
namespace {

struct Counter {
    int frames = 0;
};
struct CounterPlugin {
    void build(App& app) const {
        app.init_resource<Counter>();
        app.add_systems(Stage::Update, [](SystemContext& ctx) {
            if (++ctx.resource_mut<Counter>().frames == 3)
                request_exit(ctx.world(), AppExit::success());
        });
    }
};

TEST(Engine, MinimalApplicationRunsToItsExit) {
    App app;
    app.add_plugins(CorePlugins{}, CounterPlugin{});
    EXPECT_TRUE(app.run().is_success());
    EXPECT_EQ(app.world().resource<Counter>().frames, 3);
    EXPECT_TRUE(app.world().has_resource<EmbeddedAssets>());
    EXPECT_TRUE(app.world().has_resource<Time>());
}

}  // namespace
}  // namespace veltrock::engine
