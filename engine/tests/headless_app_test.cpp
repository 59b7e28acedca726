// An app without a window: input resources exist and stay empty, assets work, nothing draws.
#include <gtest/gtest.h>

#include <vector>

#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/window_plugin.h"

namespace veltrock::engine {
namespace {

// InputPlugin and RenderPlugin are added without a window plugin, so the input resources must
// exist while Window and RenderContext do not.
TEST(HeadlessApp, RunsWithEmptyInputAndNoRenderer) {
    App app;
    app.add_plugins(CorePlugins{}, InputPlugin{}, RenderPlugin{});
    World& w = app.world();
    Handle<Mesh> mesh = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    Handle<StandardMaterial> mat = w.resource_mut<Assets<StandardMaterial>>().add({});
    w.spawn(Mesh3d{mesh}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(1, 2, 3));
    w.spawn(Screenshot{"never.png"});
    // The cursor lives outside the loop and remembers what it has read, so an outcome still
    // buffered in a later update is not counted twice. A size of 1 after three updates therefore
    // means the request failed once and was not retried.
    EventCursor<ScreenshotOutcome> shots;
    // A capture the engine cannot serve fails at once, once.
    std::vector<ScreenshotOutcome> outcomes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(app.update());
        for (const ScreenshotOutcome& o : w.resource<Events<ScreenshotOutcome>>().read(shots))
            outcomes.push_back(o);
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].path, "never.png");
    EXPECT_FALSE(outcomes[0].written);
    EXPECT_EQ(outcomes[0].error, "no renderer to capture the window");
    // The Screenshot component must be gone after the failure, since a request left in place could
    // be picked up again on the next update.
    EXPECT_TRUE(w.query<const Screenshot>().begin() == w.query<const Screenshot>().end());
    EXPECT_FALSE(w.has_resource<RenderContext>());
    EXPECT_FALSE(w.has_resource<Window>());
    EXPECT_TRUE(w.resource<ButtonInput<KeyCode>>().all_pressed().empty());
    EXPECT_EQ(w.resource<AccumulatedMouseMotion>().delta, glm::vec2(0));
    EXPECT_TRUE(w.resource<Events<KeyEvent>>().empty());
    // The Clipboard resource exists even here, but reading it yields no text.
    EXPECT_FALSE(w.resource<Clipboard>().get_text());
    EXPECT_EQ(w.resource<Assets<Mesh>>().size(), 1u);
}

}  // namespace
}  // namespace veltrock::engine
