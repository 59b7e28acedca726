// The figures: `spawn_figures` and `run_animate_figures` for one frame of 16 climbers gripping
// ropes that hang by the playground's wall (rays, wall steps, hands on the rope), 8 of which
// also hold a rope item and so rebuild a hand strand (the goal: under 1 ms).
#include <benchmark/benchmark.h>

#include "bench/driven_system.h"
#include "client/figures/character.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/toon.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/visibility.h"
#include "sim/items.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace {

using namespace veltrock;
using namespace veltrock::engine;
using session::Session;
using bench::Driven;

constexpr int kClimbers = 16;

// Climber i stands by the wall's -x face gripping its own rope, which hangs down the wall.
void set_up_climbers(Session& s) {
    sim::Sim& sim = s.sim;
    for (int i = 1; i < kClimbers; ++i) sim.add_avatar(static_cast<std::uint8_t>(i));
    for (int i = 0; i < kClimbers; ++i) {
        const float z = -6.0f + 0.8f * static_cast<float>(i);
        sim::Avatar& a = sim.avatars.at(static_cast<std::uint8_t>(i));
        sim.physics.set_translation(a.body, {6.6f, 1.0f, z}, sim::Activation::Wake);
        sim::Rope rope;
        rope.id = static_cast<std::uint64_t>(i);
        for (int n = 0; n < 24; ++n) {
            sim::RopeNode node;
            node.pos = {7.4f, 11.5f - 0.5f * static_cast<float>(n), z};
            rope.nodes.push_back(node);
        }
        rope.holders[a.id] = 9.0f;
        rope.owner = a.id;
        rope.length = 30.0f;
        rope.coiled = 18.0f;
        sim.ropes.push_back(rope);
        sim::RopeGrip grip;
        grip.rope = rope.id;
        grip.climbing = true;
        grip.brace = 1.0f;
        a.rope_grip = grip;
        a.grounded = false;
    }
}

// Half of them hold the rope item instead (the views only read, so they may share one) and
// draw the hand strand of that pose.
void give_rope_items(Session& s) {
    for (std::uint64_t i = 0; i < s.sim.items.size(); ++i) {
        if (s.sim.items[i].kind != sim::ItemKind::Rope) continue;
        for (int k = 0; k < kClimbers; k += 2) {
            sim::Avatar& a = s.sim.avatars.at(static_cast<std::uint8_t>(k));
            a.held_item = i;
            a.rope_grip.reset();
        }
        return;
    }
}

void BM_FiguresFrame16(benchmark::State& state) {
    App app;
    app.add_plugins(CorePlugins{}, RenderPlugin{}, toon::ToonPlugin{}, props::PropsPlugin{},
                    character::CharacterPlugin{});
    World& w = app.world();
    w.resource_mut<TimeUpdateStrategy>().fixed_step = std::chrono::nanoseconds(16'666'667);
    session::USE_PLAYGROUND.store(true);
    Session& s = w.insert_resource(Session::solo());
    session::USE_PLAYGROUND.store(false);
    set_up_climbers(s);
    give_rope_items(s);
    s.current = Session::snapshot(s.sim);
    s.previous = s.current;
    (void)app.update();
    (void)app.update();
    int figures = 0, strands = 0;
    for (auto [e, f] : w.query<const character::Figure>()) {
        ++figures;
        strands += *w.get<Visibility>(f.hand_strand.entity) == Visibility::Inherited;
    }
    state.counters["figures"] = figures;
    state.counters["strands"] = strands;
    Driven spawn(character::spawn_figures), animate(character::run_animate_figures);
    CommandQueue queue;
    float accumulator = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        accumulator = accumulator > 0.015f ? 0.0f : accumulator + 0.004f;
        w.resource_mut<Session>().accumulator = accumulator;
        state.ResumeTiming();
        spawn.run(w, queue);
        animate.run(w, queue);
    }
}
BENCHMARK(BM_FiguresFrame16)->Unit(benchmark::kMicrosecond);

}  // namespace
