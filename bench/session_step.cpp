// What the lockstep step costs besides the simulation: Session::step (events, filing, input log,
// snapshots, local events, hashes) against bare Sim::step, each stepping the same 600 ticks of
// eight scripted climbers from the same start. The session is a networked host (input log and
// state hashes on), its inputs filed as they arrive from the network and from the pump.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "client/session/session.h"
#include "net/net.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace {

namespace session = veltrock::session;
namespace sim = veltrock::sim;
namespace net = veltrock::net;

constexpr std::uint8_t kClimbers = 8;
constexpr std::uint64_t kTicks = 600;

enum class Scene { WalkingCrowd, ThrowingCrowd };

sim::Level scene_level(Scene scene) {
    return scene == Scene::WalkingCrowd ? sim::playground_level()
                                        : sim::testing::playground_with_ropes();
}

std::vector<std::map<std::uint8_t, sim::TickInput>> scene_inputs(Scene scene) {
    const sim::testing::Script script =
        scene == Scene::WalkingCrowd ? sim::testing::walking_crowd_script(kClimbers, kTicks)
                                     : sim::testing::throwing_crowd_script(kClimbers, kTicks);
    std::vector<std::map<std::uint8_t, sim::TickInput>> inputs;
    for (std::uint64_t t = 0; t < kTicks; ++t) inputs.push_back(script.inputs(t));
    return inputs;
}

void report(benchmark::State& state) {
    const double ticks = static_cast<double>(state.iterations() * kTicks);
    state.counters["us_per_tick"] =
        benchmark::Counter(ticks * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareSimStep(benchmark::State& state) {
    const auto scene = static_cast<Scene>(state.range(0));
    const auto inputs = scene_inputs(scene);
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<sim::Sim>(scene_level(scene));
        for (std::uint8_t id = 0; id < kClimbers; ++id) world->add_avatar(id);
        state.ResumeTiming();
        for (std::uint64_t t = 0; t < kTicks; ++t) world->step(inputs[t]);
        benchmark::DoNotOptimize(world->tick);
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
    report(state);
}
BENCHMARK(BM_BareSimStep)
    ->Arg(static_cast<int>(Scene::WalkingCrowd))
    ->Arg(static_cast<int>(Scene::ThrowingCrowd))
    ->Unit(benchmark::kMillisecond);

void BM_SessionStep(benchmark::State& state) {
    const auto scene = static_cast<Scene>(state.range(0));
    const auto inputs = scene_inputs(scene);
    session::USE_PLAYGROUND.store(true);
    std::vector<std::string> names;
    std::vector<net::PeerId> peers;
    for (std::uint8_t id = 0; id < kClimbers; ++id) names.push_back("p" + std::to_string(id));
    for (net::PeerId p = 1; p < kClimbers; ++p) peers.push_back(p);
    for (auto _ : state) {
        state.PauseTiming();
        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto [event_sender, events] = net::make_queue<net::NetEvent>();
        auto s = std::make_unique<session::Session>(session::Session::create(
            net::NetHandle::over_queues(commands, std::move(events),
                                        std::make_shared<net::PeerRules>()),
            0, names, 0, peers));
        // No session chooses the level with a rope in every hand: it goes in before the first
        // step, whose Joined events then add the climbers.
        if (scene == Scene::ThrowingCrowd) s->sim = sim::Sim(scene_level(scene));
        state.ResumeTiming();
        for (std::uint64_t t = 0; t < kTicks; ++t) {
            for (const auto& [id, in] : inputs[t]) {
                if (id == 0) {
                    s->pending[t][0] = in;  // as the pump's stamped inputs are taken
                } else {
                    s->insert_input(t, id, in);
                }
            }
            if (!s->step()) state.SkipWithError("a step was refused");
        }
        benchmark::DoNotOptimize(s->sim.tick);
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    report(state);
}
BENCHMARK(BM_SessionStep)
    ->Arg(static_cast<int>(Scene::WalkingCrowd))
    ->Arg(static_cast<int>(Scene::ThrowingCrowd))
    ->Unit(benchmark::kMillisecond);

}  // namespace
