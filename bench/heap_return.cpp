// Giving the free heap back where a game is left: how long give_back_free_heap takes once a
// mountain game is freed (a guest leaving), and while one is still played with what a join
// answer left behind (the host when a guest leaves: an hour's input log of 8 players copied out
// and freed, a block in 16 of it kept by the game meanwhile), and the resident memory before and
// after it (counters, MB).
#include "client/session/heap_return.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim/level.h"
#include "sim/sim.h"

namespace {

namespace session = veltrock::session;
namespace sim = veltrock::sim;

// The process's resident set, MB.
double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

enum class When { GameLeft, GamePlayed };

// Ticks of an hour and the bytes of one tick's inputs for 8 players.
constexpr std::size_t kAnswerTicks = 216'000;
constexpr std::size_t kTickBytes = 8 * 10;

// The blocks of a join answer, freed but for one in 16 that the game allocated in between.
std::vector<std::vector<char>> join_answer_leftovers() {
    std::vector<std::vector<char>> answer(kAnswerTicks);
    std::vector<std::vector<char>> kept;
    for (std::size_t t = 0; t < kAnswerTicks; ++t) {
        answer[t].assign(kTickBytes, 1);
        if (t % 16 == 0) kept.emplace_back(kTickBytes, 2);
    }
    return kept;
}

void BM_GiveBackFreeHeap(benchmark::State& state) {
    const auto when = static_cast<When>(state.range(0));
    session::keep_large_blocks_apart();
    double before = 0.0;
    double after = 0.0;
    for (auto _ : state) {
        std::optional<sim::Sim> game(sim::mountain_level());
        std::vector<std::vector<char>> kept;
        if (when == When::GameLeft) game.reset();
        if (when == When::GamePlayed) kept = join_answer_leftovers();
        before = resident_mb();
        const auto began = std::chrono::steady_clock::now();
        session::give_back_free_heap();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        after = resident_mb();
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
}
BENCHMARK(BM_GiveBackFreeHeap)
    ->ArgName("played")
    ->Arg(static_cast<int>(When::GameLeft))
    ->Arg(static_cast<int>(When::GamePlayed))
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
