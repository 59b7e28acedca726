// What the lockstep step costs besides the simulation: Session::step (events, filing, input log,
// snapshots, local events, hashes) against bare Sim::step, each stepping the same 600 ticks of
// eight scripted climbers from the same start. The session is a networked host (input log and
// state hashes on), its inputs filed as they arrive from the network and from the pump.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/clocks.h"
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
    state.counters["ticks_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kTicks), benchmark::Counter::kIsRate);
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

std::vector<std::string> player_names() {
    std::vector<std::string> names;
    for (std::uint8_t id = 0; id < kClimbers; ++id) names.push_back("p" + std::to_string(id));
    return names;
}

// A networked host of eight players whose messages go into `commands` (nobody reads them).
std::unique_ptr<session::Session> networked_host(Scene scene, const std::vector<std::string>& names,
                                                 const net::CommandSender& commands) {
    session::USE_PLAYGROUND.store(true);
    std::vector<net::PeerId> peers;
    for (net::PeerId p = 1; p < kClimbers; ++p) peers.push_back(p);
    auto [event_sender, events] = net::make_queue<net::NetEvent>();
    auto s = std::make_unique<session::Session>(
        session::Session::create(net::NetHandle::over_queues(commands, std::move(events),
                                                             std::make_shared<net::PeerRules>()),
                                 0, names, 0, peers));
    // No session chooses the level with a rope in every hand: it goes in before the first
    // step, whose Joined events then add the climbers.
    if (scene == Scene::ThrowingCrowd) s->sim = sim::Sim(scene_level(scene));
    return s;
}

// Files each tick's inputs as they arrive and steps it; false when a step was refused.
bool run_session(session::Session& s,
                 const std::vector<std::map<std::uint8_t, sim::TickInput>>& inputs) {
    for (std::uint64_t t = 0; t < kTicks; ++t) {
        for (const auto& [id, in] : inputs[t]) {
            if (id == 0) {
                s.pending[t][0] = in;  // as the pump's stamped inputs are taken
            } else {
                s.insert_input(t, id, in);
            }
        }
        if (!s.step()) return false;
    }
    return true;
}

void BM_SessionStep(benchmark::State& state) {
    const auto scene = static_cast<Scene>(state.range(0));
    const auto inputs = scene_inputs(scene);
    const std::vector<std::string> names = player_names();
    for (auto _ : state) {
        state.PauseTiming();
        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto s = networked_host(scene, names, commands);
        state.ResumeTiming();
        if (!run_session(*s, inputs)) state.SkipWithError("a step was refused");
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

// Thread CPU time in microseconds: other processes on the machine do not count.
double thread_cpu_us() {
    return 1e6 * veltrock::bench::thread_cpu_seconds();
}

// Both of the above in turn within each iteration, timed on the thread's CPU clock, so that a
// busy machine slows both alike: us_bare and us_session per tick and the overhead in percent.
void BM_SessionStepOverhead(benchmark::State& state) {
    const auto scene = static_cast<Scene>(state.range(0));
    const auto inputs = scene_inputs(scene);
    const std::vector<std::string> names = player_names();
    double bare_us = 0.0, session_us = 0.0;
    for (auto _ : state) {
        auto world = std::make_unique<sim::Sim>(scene_level(scene));
        for (std::uint8_t id = 0; id < kClimbers; ++id) world->add_avatar(id);
        double t0 = thread_cpu_us();
        for (std::uint64_t t = 0; t < kTicks; ++t) world->step(inputs[t]);
        bare_us += thread_cpu_us() - t0;
        world.reset();

        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto s = networked_host(scene, names, commands);
        t0 = thread_cpu_us();
        if (!run_session(*s, inputs)) state.SkipWithError("a step was refused");
        session_us += thread_cpu_us() - t0;
        s.reset();
    }
    const double ticks = static_cast<double>(state.iterations() * kTicks);
    state.counters["us_bare"] = bare_us / ticks;
    state.counters["us_session"] = session_us / ticks;
    state.counters["overhead_pct"] = (session_us - bare_us) / bare_us * 100.0;
}
BENCHMARK(BM_SessionStepOverhead)
    ->Arg(static_cast<int>(Scene::WalkingCrowd))
    ->Arg(static_cast<int>(Scene::ThrowingCrowd))
    ->Unit(benchmark::kMillisecond);

}  // namespace
