// The host's answer to a player joining an hour into a game: Session::handle_join on a log of
// 216,000 ticks of 8 players (the chunks and the join state queued for the network thread), which
// runs inside one host frame. Reports the bytes those messages take on the wire.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "client/session/session.h"
#include "net/net.h"
#include "net/wire.h"

namespace {

namespace session = veltrock::session;
namespace net = veltrock::net;

constexpr std::uint64_t kHourTicks = 216'000;
constexpr std::uint8_t kPlayers = 8;

// Holds the outer ends of the session's two queues: commands receives what the session sends, and
// events feeds what it reads. The session is optional because it is built only after both queues
// exist.
struct Host {
    net::CommandReceiver commands;
    net::EventSender events;
    std::optional<session::Session> s;
};

std::unique_ptr<Host> hour_old_host() {
    auto h = std::make_unique<Host>();
    auto [commands, command_queue] = net::make_queue<net::NetCommand>();
    auto [events, event_queue] = net::make_queue<net::NetEvent>();
    h->commands = std::move(command_queue);
    h->events = std::move(events);
    std::vector<std::string> names;
    std::vector<net::PeerId> peers;
    for (std::uint8_t p = 0; p < kPlayers; ++p) {
        names.push_back("Climber " + std::to_string(p));
        // Player 0 is the host itself, so the peers are 1 to 7.
        if (p > 0) peers.push_back(p);
    }
    session::USE_PLAYGROUND.store(true);
    h->s.emplace(session::Session::create(
        net::NetHandle::over_queues(std::move(commands), std::move(event_queue),
                                    std::make_shared<net::PeerRules>()),
        0, names, 8, peers));
    session::Session& s = *h->s;
    s.input_log.reserve(kHourTicks);
    // The log is written straight into the session instead of being played, so no tick is
    // simulated for it.
    for (std::uint64_t t = 0; t < kHourTicks; ++t) {
        std::vector<net::PlayerInput>& tick = s.input_log.emplace_back();
        for (std::uint8_t p = 0; p < kPlayers; ++p) {
            net::TickInput in;
            // The yaw differs by tick and player, and the cast wraps it at 65536: tick 9362 of
            // player 2 gives 65534 + 2, stored as 0.
            in.yaw = static_cast<std::uint16_t>(t * 7 + p);
            in.move_z = -127;
            in.forward = 1;
            tick.push_back({p, in});
        }
    }
    // Matches the tick to the log's length; the pending inputs below then cover ticks 216000 to
    // 216007 for each player.
    s.sim.tick = kHourTicks;
    s.pending.clear();
    for (std::uint64_t t = kHourTicks; t < kHourTicks + 8; ++t)
        for (std::uint8_t p = 0; p < kPlayers; ++p) s.pending[t][p] = net::TickInput{};
    // Empties the queue of anything sent during the setup, so that the first run counts only the
    // join's messages.
    h->commands.drain();
    return h;
}

void BM_HandleJoinHourLog(benchmark::State& state) {
    auto host = hour_old_host();
    session::Session& s = *host->s;
    // Copies taken before the first join and put back after each one, so that the newcomers of
    // earlier runs do not pile up.
    const auto names = s.names;
    const auto events = s.events;
    const auto peers = s.peer_players;
    std::size_t bytes = 0;
    std::size_t messages = 0;
    for (auto _ : state) {
        s.handle_join(100, "Newcomer", 9);
        state.PauseTiming();
        std::vector<net::NetCommand> sent = host->commands.drain();
        messages = sent.size();
        // Reset in each run, so the counters report one join and not the sum of 20.
        bytes = 0;
        for (const net::NetCommand& c : sent) bytes += net::encode_wire_msg(c.msg).size() + 4;
        s.names = names;
        s.events = events;
        s.peer_players = peers;
        s.notices.clear();
        state.ResumeTiming();
    }
    state.counters["bytes_sent"] = static_cast<double>(bytes);
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_HandleJoinHourLog)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
