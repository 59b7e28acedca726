// One frame of the client as the entry point builds it, without a window: every client plugin
// that exists (the menu open over the game), a solo game on the playground and on the mountain, each frame stepping one tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/app/launch.h"
#include "client/session/session.h"
#include "engine/app.h"
#include "engine/time.h"

namespace {

namespace session = veltrock::session;
namespace engine = veltrock::engine;

std::unique_ptr<engine::App> solo_app(bool playground) {
    ::setenv("GXR_VERSION_URL", "", 1);  // the menu's version check stays off the network
    session::USE_PLAYGROUND = playground;
    session::LaunchConfig config;
    config.launch.solo = true;
    auto app = std::make_unique<engine::App>();
    session::build_client_app(*app, config, session::AppShell::Windowless);
    app->insert_resource(engine::TimeUpdateStrategy{std::chrono::nanoseconds(16666667)});
    // What the menu's Play does (the menus do not read --solo yet).
    app->insert_resource(session::Session::solo());
    app->update();  // start-up and the frame without time
    return app;
}

void BM_ClientFrame(benchmark::State& state) {
    auto app = solo_app(state.range(0) == 1);
    for (auto _ : state) app->update();
    const auto& s = app->world().resource<session::Session>();
    state.counters["ticks_per_frame"] =
        static_cast<double>(s.current_tick()) / static_cast<double>(state.iterations());
    state.SetLabel(state.range(0) == 1 ? "playground" : "mountain");
}
BENCHMARK(BM_ClientFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace
