// One unchanged frame of the HUD and the player list: a host's networked game of 10 players, the
// list open, a main camera, no menu. Only the HUD's and the players plugin's systems run (no UI
// layout); the heap allocations per frame are counted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "client/figures/camera.h"
#include "client/menus/hud.h"
#include "client/menus/menu_state.h"
#include "client/menus/players.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/world/view.h"
#include "engine/input.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/time.h"
#include "engine/window.h"
#include "net/tests/memory_star.h"

namespace {

using namespace veltrock;
using namespace veltrock::engine;

struct HudApp {
    net::testing::MemoryStar star;
    App app;

    HudApp() {
        session::USE_PLAYGROUND = true;
        Window window;
        window.logical_size = {1600, 900};
        app.insert_resource(window);
        app.insert_resource(ButtonInput<KeyCode>{});
        app.insert_resource(ButtonInput<MouseButton>{});
        app.insert_resource(menu::MenuOpen{false});
        app.insert_resource(session::LocalControls{});
        app.insert_resource(Time{});
        app.insert_resource(RealTime{});
        app.add_plugins(hud::HudPlugin{}, players::PlayersPlugin{});
        std::vector<std::string> names;
        for (int i = 0; i < 10; ++i) names.push_back("Player " + std::to_string(i));
        app.insert_resource(
            session::Session::create(star.take_handle(0), 0, std::move(names), 4, {}));
        Camera3d cam;
        cam.projection = PerspectiveProjection{camera::kFovY, camera::kNear, camera::kFar};
        app.world().spawn(cam, *camera::camera_transform({0, 5, 10}, {0, 1, 0}),
                          view::MainCamera{});
        app.world().resource_mut<players::ListOpen>().value = true;
        for (int i = 0; i < 3; ++i) app.update();
        // One player disconnected, so that a tag is placed every frame too.
        app.world().resource_mut<session::Session>().insert_event(0, 3,
                                                                  net::PlayerEventKind::Disconnected);
        for (int i = 0; i < 3; ++i) app.update();
    }
};

void BM_UnchangedHudFrame(benchmark::State& state) {
    HudApp h;
    std::size_t allocations = 0, frames = 0;
    for (auto _ : state) {
        const std::size_t before = bench::allocations();
        h.app.update();
        allocations += bench::allocations() - before;
        ++frames;
    }
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
}
BENCHMARK(BM_UnchangedHudFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
