// What a player joining a running game can replay, and what one networked frame costs besides
// the simulation. Catch-up: a joiner's session holding a recorded log of eight walking players
// runs session frames (each stepping for its 14 ms budget) until caught up, on the playground and
// on the mountain, with bare Sim::step over the same inputs beside it (ticks_per_s each; the goal
// is 8,640 ticks/s, an hour of play in under 25 s). Frame: a host of eight players, one tick per
// networked frame (inputs filed, pump exchange, step), against bare Sim::step per tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "net/net.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace {

namespace session = veltrock::session;
namespace sim = veltrock::sim;
namespace net = veltrock::net;

constexpr std::uint8_t kPlayers = 8;
constexpr std::uint64_t kRecordedTicks = 3000;  // 50 s of play

enum class Terrain { Playground, Mountain };

using Inputs = std::vector<std::map<std::uint8_t, sim::TickInput>>;

Inputs recorded_inputs() {
    const sim::testing::Script script =
        sim::testing::walking_crowd_script(kPlayers, kRecordedTicks);
    Inputs inputs;
    for (std::uint64_t t = 0; t < kRecordedTicks; ++t) {
        auto tick = script.inputs(t);
        for (std::uint8_t id = 0; id < kPlayers; ++id) tick.try_emplace(id);
        inputs.push_back(std::move(tick));
    }
    return inputs;
}

std::vector<std::string> player_names() {
    std::vector<std::string> names;
    for (std::uint8_t id = 0; id < kPlayers; ++id) names.push_back("p" + std::to_string(id));
    return names;
}

// A session over queues nobody serves; `local` 0 is the host (its guests bound as players).
std::unique_ptr<session::Session> networked(Terrain terrain, std::uint8_t local,
                                            const net::CommandSender& commands) {
    session::USE_PLAYGROUND.store(terrain == Terrain::Playground);
    std::vector<net::PeerId> peers;
    if (local == 0)
        for (net::PeerId p = 1; p < kPlayers; ++p) peers.push_back(p);
    auto [event_sender, events] = net::make_queue<net::NetEvent>();
    auto s = std::make_unique<session::Session>(
        session::Session::create(net::NetHandle::over_queues(commands, std::move(events),
                                                             std::make_shared<net::PeerRules>()),
                                 local, player_names(), 0, peers));
    session::USE_PLAYGROUND.store(false);
    return s;
}

// A pump record that no thread runs: the frame exchanges with it as with a live one.
void give_idle_pump(session::Session& s, double clock) {
    session::PumpShared p;
    p.clock = clock;
    p.next_tick = s.next_local_tick;
    s.pump.emplace(std::move(p));
}

// A joiner holding the whole recorded log, to be caught up to its end.
std::unique_ptr<session::Session> joiner(Terrain terrain, const Inputs& inputs,
                                         const net::CommandSender& commands) {
    auto s = networked(terrain, 1, commands);
    for (std::uint64_t t = 0; t < inputs.size(); ++t) s->pending[t] = inputs[t];
    s->catching_up = true;
    s->catch_up_floor = inputs.size() + session::kCatchUpSlack;
    // As a join state does: every event the host had placed by then was on the stream before it.
    s->host_stream_tick = s->catch_up_floor;
    give_idle_pump(*s, 0.0);
    return s;
}

void BM_CatchUp(benchmark::State& state) {
    const auto terrain = static_cast<Terrain>(state.range(0));
    const Inputs inputs = recorded_inputs();
    std::uint64_t ticks = 0, frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto s = joiner(terrain, inputs, commands);
        session::LocalControls controls;
        state.ResumeTiming();
        // Each frame steps at least one tick while the log lasts; more frames mean a stall.
        for (std::uint64_t f = 0; s->catching_up; ++f) {
            if (f > inputs.size()) {
                state.SkipWithError("the joiner stopped catching up");
                return;
            }
            session::tick_session(*s, controls, 1.0f / 60.0f);
            ++frames;
        }
        ticks += s->current_tick();
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
    state.counters["frames"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CatchUp)
    ->Arg(static_cast<int>(Terrain::Playground))
    ->Arg(static_cast<int>(Terrain::Mountain))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The simulation alone on the same inputs, from a session's own start (same level, climbers).
void BM_BareSimStep(benchmark::State& state) {
    const auto terrain = static_cast<Terrain>(state.range(0));
    const Inputs inputs = recorded_inputs();
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto s = networked(terrain, 1, commands);
        sim::Sim world = std::move(s->sim);
        s.reset();
        state.ResumeTiming();
        for (const auto& tick : inputs) world.step(tick);
        ticks += inputs.size();
        benchmark::DoNotOptimize(world.tick);
        state.PauseTiming();
        { sim::Sim gone = std::move(world); }
        state.ResumeTiming();
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSimStep)
    ->Arg(static_cast<int>(Terrain::Playground))
    ->Arg(static_cast<int>(Terrain::Mountain))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// One networked frame of a host stepping one tick: seven remote inputs filed, the exchange with
// the pump (which has stamped the host's own), the step. us_per_frame against us_sim_step.
void BM_NetworkedFrame(benchmark::State& state) {
    const Inputs inputs = recorded_inputs();
    auto [commands, command_queue] = net::make_queue<net::NetCommand>();
    auto s = networked(Terrain::Playground, 0, commands);
    give_idle_pump(*s, 0.0);
    session::LocalControls controls;
    for (auto _ : state) {
        const std::uint64_t t = s->current_tick();
        const auto& tick = inputs[t % inputs.size()];
        for (const auto& [id, in] : tick)
            if (id != 0) s->insert_input(t, id, in);
        {
            std::lock_guard lock(s->pump->record->mu);
            session::PumpShared& p = s->pump->record->shared;
            p.stamped.emplace_back(t, tick.at(0));
            p.next_tick = t + 1;
            p.clock = static_cast<double>(t) + 1.5;
        }
        session::tick_session(*s, controls, 1.0f / 60.0f);
        if (s->current_tick() != t + 1) state.SkipWithError("the frame did not step");
        (void)command_queue.drain();
    }
    state.counters["frame_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NetworkedFrame)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_SimStepPerTick(benchmark::State& state) {
    const Inputs inputs = recorded_inputs();
    auto [commands, command_queue] = net::make_queue<net::NetCommand>();
    auto s = networked(Terrain::Playground, 0, commands);
    sim::Sim world = std::move(s->sim);
    s.reset();
    for (auto _ : state) world.step(inputs[world.tick % inputs.size()]);
    state.counters["step_us"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SimStepPerTick)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
