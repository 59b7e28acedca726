// The menu over a 10-name host lobby: BM_UnchangedFrame runs one frame of an app holding only
// the menu's systems and the input resources they read (the page is not rebuilt), and counts the
// heap allocations per frame; BM_RebuildWithLayout forces the page's rebuild each frame and lays
// the UI out after it, as a real frame does. BM_RebuildOnly and BM_LayoutOnly split the second
// into its two halves.
#include "client/menus/menu.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/alloc_counter.h"
#include "client/menus/hud.h"
#include "engine/input.h"
#include "engine/plugins.h"
#include "engine/ui.h"
#include "engine/window.h"

namespace {

using namespace veltrock;
using namespace veltrock::engine;

void fill_lobby(menu::MenuState& s) {
    s.page = menu::MenuPage::Lobby;
    s.is_host = true;
    s.own_code = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
    s.own_index = 0;
    for (int i = 0; i < 10; ++i) {
        s.lobby_names.push_back("Player " + std::to_string(i));
        s.lobby_pings.push_back(i == 0 ? 0 : 20 + 7 * i);
    }
}

struct MenuApp {
    App app;
    std::optional<net::VersionSender> version;

    explicit MenuApp(bool with_ui) {
        auto [sender, receiver] = net::version_channel();
        version.emplace(std::move(sender));
        if (with_ui) {
            app.add_plugins(VisibilityPlugin{}, ui::UiPlugin{}, hud::HudPlugin{});
            Window window;
            window.logical_size = {1600, 900};
            app.insert_resource(window);
        }
        app.insert_resource(ButtonInput<KeyCode>{});
        app.insert_resource(ButtonInput<MouseButton>{});
        app.insert_resource(Events<KeyEvent>{});
        app.add_plugin(menu::MenuPlugin{std::move(receiver)});
        fill_lobby(app.world().resource_mut<menu::MenuState>());
        for (int i = 0; i < 3; ++i) app.update();
    }
};

void BM_UnchangedFrame(benchmark::State& state) {
    MenuApp m(false);
    std::size_t allocations = 0, frames = 0;
    for (auto _ : state) {
        const std::size_t before = veltrock::bench::allocations();
        m.app.update();
        allocations += veltrock::bench::allocations() - before;
        ++frames;
    }
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

void BM_RebuildWithLayout(benchmark::State& state) {
    MenuApp m(true);
    for (auto _ : state) {
        m.app.world().resource_mut<menu::MenuState>().shown_hash.reset();
        m.app.update();
    }
}
BENCHMARK(BM_RebuildWithLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
namespace {
void BM_RebuildOnly(benchmark::State& state) {
    MenuApp m(false);
    for (auto _ : state) {
        m.app.world().resource_mut<menu::MenuState>().shown_hash.reset();
        m.app.update();
    }
}
BENCHMARK(BM_RebuildOnly)->Unit(benchmark::kMicrosecond);
void BM_LayoutOnly(benchmark::State& state) {
    MenuApp m(true);
    for (auto _ : state) m.app.update();
}
BENCHMARK(BM_LayoutOnly)->Unit(benchmark::kMicrosecond);
}  // namespace
