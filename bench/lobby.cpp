// The lobby over a scripted network end (the menu's systems only, menu open): BM_JoinerHourLog
// is a joiner's frame that takes one hour of input log at once (216,000 ticks in 108 chunks of
// 2000, 8 players each tick) into MenuState::log_chunks; BM_HostPingRound is a 10-name host
// lobby's frame with a ping round (a Ping to all, a Lobby to each of 9 guests).
#include <benchmark/benchmark.h>

#include "client/menus/menu.h"
#include "client/menus/tests/lobby_wire.h"
#include "client/session/session.h"
#include "engine/input.h"
#include "engine/time.h"

namespace {

using namespace veltrock;
using menu::testing::LobbyWire;

constexpr std::uint64_t kHourTicks = 216'000;
constexpr std::uint64_t kChunkTicks = 2000;
constexpr std::uint8_t kPlayers = 8;

struct LobbyApp {
    engine::App app;
    LobbyWire wire;
    std::optional<net::VersionSender> version;

    explicit LobbyApp(bool host) {
        session::USE_PLAYGROUND = true;
        auto [sender, receiver] = net::version_channel();
        version.emplace(std::move(sender));
        app.insert_resource(engine::ButtonInput<engine::KeyCode>{});
        app.insert_resource(engine::ButtonInput<engine::MouseButton>{});
        app.insert_resource(engine::Events<engine::KeyEvent>{});
        app.insert_resource(engine::RealTime{});
        app.add_plugin(menu::MenuPlugin{std::move(receiver)});
        menu::MenuState& s = app.world().resource_mut<menu::MenuState>();
        s.net = wire.handle();
        s.is_host = host;
        s.page = host ? menu::MenuPage::Lobby : menu::MenuPage::Join;
        if (host) fill_host_lobby(s);
        for (int i = 0; i < 3; ++i) app.update();
        (void)wire.sent();
    }

    static void fill_host_lobby(menu::MenuState& s) {
        s.own_code = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
        s.own_index = 0;
        s.lobby_opened = engine::Duration{0};
        for (int i = 0; i < 10; ++i) {
            s.lobby_names.push_back("Player " + std::to_string(i));
            s.lobby_pings.push_back(i == 0 ? 0 : 20 + 7 * i);
            if (i > 0) s.lobby_peers.push_back(static_cast<net::PeerId>(i));
        }
    }
};

void push_hour_log(LobbyWire& wire) {
    for (std::uint64_t start = 0; start < kHourTicks; start += kChunkTicks) {
        net::WireMsg::InputLog chunk{start, {}};
        chunk.ticks.resize(kChunkTicks);
        for (std::uint64_t i = 0; i < kChunkTicks; ++i) {
            chunk.ticks[i].reserve(kPlayers);
            for (std::uint8_t p = 0; p < kPlayers; ++p) {
                sim::TickInput in;
                in.yaw = static_cast<std::uint16_t>(start + i + p);
                chunk.ticks[i].push_back({p, in});
            }
        }
        wire.message(std::move(chunk));
    }
}

// With `fresh`, every run starts from an empty log without storage, as a joiner's first chunks
// do (the log's storage grows, and its pages are first touched, in the frame); else the log's
// storage of the run before is kept (emptied), which leaves the filing and the moves.
void joiner_hour_log(benchmark::State& state, bool fresh) {
    LobbyApp l(false);
    for (auto _ : state) {
        state.PauseTiming();
        auto& log = l.app.world().resource_mut<menu::MenuState>().log_chunks;
        if (fresh)
            std::vector<menu::TickInputs>().swap(log);
        else
            log.clear();
        push_hour_log(l.wire);
        state.ResumeTiming();
        l.app.update();
    }
    const menu::MenuState& s = l.app.world().resource<menu::MenuState>();
    if (s.log_chunks.size() != kHourTicks || s.log_chunks.back().size() != kPlayers)
        state.SkipWithError("the log was not filed");
}
void BM_JoinerHourLog(benchmark::State& state) { joiner_hour_log(state, true); }
void BM_JoinerHourLogWarm(benchmark::State& state) { joiner_hour_log(state, false); }
BENCHMARK(BM_JoinerHourLog)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_JoinerHourLogWarm)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HostPingRound(benchmark::State& state) {
    LobbyApp l(true);
    std::size_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sent = l.wire.sent().size();
        l.app.world().resource_mut<menu::MenuState>().ping_timer = 0.5f;
        state.ResumeTiming();
        l.app.update();
    }
    sent = l.wire.sent().size();
    if (sent != 10) state.SkipWithError("no ping round");
}
BENCHMARK(BM_HostPingRound)->Unit(benchmark::kMicrosecond);

}  // namespace
