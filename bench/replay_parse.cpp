// Reading a replay: one hour of ticks (216,000 lines of eight numbers, with a comment now and
// then) parsed into the ordered map, as the entry point does at start.
#include <benchmark/benchmark.h>

#include <string>

#include "client/app/command_line.h"

namespace {

std::string hour_of_replay() {
    std::string text;
    for (int t = 0; t < 216000; ++t) {
        text += std::to_string(t) + ' ' + std::to_string(t % 255 - 127) + " 127 1 -1 " +
                std::to_string(t * 37 % 65536) + ' ' + std::to_string(t % 600 - 300) + ' ' +
                std::to_string(t % 60 == 0 ? 8 : 0);
        if (t % 1000 == 0) text += " # minute marker";
        text += '\n';
    }
    return text;
}

void BM_ReplayParse(benchmark::State& state) {
    const std::string text = hour_of_replay();
    for (auto _ : state) {
        veltrock::session::ReplayMap map = veltrock::session::parse_replay(text);
        benchmark::DoNotOptimize(map);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplayParse)->Unit(benchmark::kMillisecond);

}  // namespace
