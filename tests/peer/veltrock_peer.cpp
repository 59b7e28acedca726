// veltrock-peer: one headless peer of a networked game, for tests run as several processes. It
// hosts (writing its friend code to a file) or joins (reading the code from one), plays with
// scripted controls through the session's own frame, and prints on standard output at exit a
// line "hash {tick} {hash:016x}" for each of its state hashes, then its player-event log as lines
// "event {tick} {player} {kind}" (kind: 0 Joined, 1 Disconnected, 2 Back, 3 Left).
//
//   veltrock-peer (--host FILE | --join FILE) [--name NAME] [--players N] [--seconds S]
//                 [--playground] [--reconnect] [--rejoin-every S] [--every-activity]
//
// --reconnect: a guest the host marks disconnected joins again with the same code and name, as
// the game's menus do. --rejoin-every S: a guest leaves its game every S seconds and joins it
// again at once. --every-activity: the scripted controls also press every other button in turn
// (items, rope, hook, buddy, the look pitch and the wheel), not only walk, turn and jump. A
// guest's hashes are printed for the ticks it played itself (none from the tick it left to the
// tick it was back).
//
// The host starts the game once N players (itself included) are in its lobby and each guest has
// answered its pings; a guest that arrives later joins the running game. Every peer plays until
// tick S x 60, keeps playing a few seconds more so that slower peers get there too, and prints
// only what happened up to that tick; the host plays on until every guest has ended its game
// (a guest catching up after a late rejoin may reach the last tick long after the host). Exit
// status 0 after a whole game, 1 when the game failed or ended early, 2 for bad options, 3 when a
// time limit ran out.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session/hosted_game.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/session/tests/hosted_lobby.h"
#include "client/session/tests/joiner_lobby.h"
#include "engine/log.h"
#include "net/net.h"
#include "net/version.h"
#include "sim/level.h"
#include "sim/sim.h"
#include "tests/hang_bound.h"

namespace {

using namespace veltrock;
using Clock = std::chrono::steady_clock;

// The lobby (and a guest's wait for the code) may take this long: a bound on a hang, stretched
// by the test's hang scale (tests/hang_bound.h).
constexpr std::chrono::seconds kLobbyLimit{120};
// After the last tick: the time every peer keeps playing, and the pause between frames.
constexpr std::chrono::seconds kLinger{5};
constexpr std::chrono::milliseconds kFramePause{4};
// Host: a ping round this often; the start waits for this many rounds answered by everyone.
constexpr std::chrono::milliseconds kPingEvery{400};
constexpr std::size_t kPingRoundsBeforeStart = 2;
// A guest that leaves on purpose joins again this long after its goodbye.
constexpr std::chrono::milliseconds kRejoinPause{1000};
// Host: the game ends once no guest has been in it for this long (a rejoin's gap is shorter).
constexpr std::chrono::seconds kHostEmptyFor{10};

std::chrono::seconds lobby_limit() { return veltrock::testing::hang_bound(kLobbyLimit); }

struct Options {
    std::optional<std::string> host_file;
    std::optional<std::string> join_file;
    std::string name = "Player";
    unsigned players = 2;
    double seconds = 20.0;
    bool playground = false;
    bool reconnect = false;
    double rejoin_every = 0.0;
    bool every_activity = false;
};

int bad_usage(const std::string& why) {
    std::cerr << "veltrock-peer: " << why
              << "\nusage: veltrock-peer (--host FILE | --join FILE) [--name NAME] [--players N] "
                 "[--seconds S] [--playground] [--reconnect] [--rejoin-every S] "
                 "[--every-activity]\n";
    return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        try {
            if (arg == "--playground") {
                o.playground = true;
            } else if (arg == "--reconnect") {
                o.reconnect = true;
            } else if (arg == "--every-activity") {
                o.every_activity = true;
            } else if (!has_value) {
                error = arg == "--host" || arg == "--join" || arg == "--name" ||
                                arg == "--players" || arg == "--seconds" || arg == "--rejoin-every"
                            ? arg + " needs a value"
                            : "unknown option " + arg;
                return std::nullopt;
            } else if (arg == "--host") {
                o.host_file = argv[++i];
            } else if (arg == "--join") {
                o.join_file = argv[++i];
            } else if (arg == "--name") {
                o.name = argv[++i];
            } else if (arg == "--players") {
                o.players = static_cast<unsigned>(std::stoul(argv[++i]));
            } else if (arg == "--seconds") {
                o.seconds = std::stod(argv[++i]);
            } else if (arg == "--rejoin-every") {
                o.rejoin_every = std::stod(argv[++i]);
            } else {
                error = "unknown option " + arg;
                return std::nullopt;
            }
        } catch (const std::exception&) {
            error = "bad value for " + arg;
            return std::nullopt;
        }
    }
    if (o.host_file.has_value() == o.join_file.has_value()) {
        error = "give exactly one of --host and --join";
        return std::nullopt;
    }
    if (o.players < 1 || o.players > 10 || !(o.seconds > 0.0 && o.seconds <= 7200.0)) {
        error = "--players must be 1 to 10 and --seconds 0 to 7200";
        return std::nullopt;
    }
    if (!(o.rejoin_every >= 0.0) || ((o.reconnect || o.rejoin_every > 0.0) && o.host_file)) {
        error = "--reconnect and --rejoin-every are for a guest, --rejoin-every S with S >= 0";
        return std::nullopt;
    }
    return o;
}

// Written whole under a temporary name, then renamed: a reader never sees half a code.
void write_code(const std::string& path, const std::string& code) {
    const std::string temp = path + ".part";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << code;
    std::filesystem::rename(temp, path);
}

std::optional<std::string> wait_for_code(const std::string& path) {
    const auto limit = Clock::now() + lobby_limit();
    while (Clock::now() < limit) {
        std::ifstream in(path, std::ios::binary);
        std::string code;
        if (in && std::getline(in, code) && !net::trim_code(code).empty())
            return net::trim_code(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::optional<session::Session> host_lobby(const Options& o) {
    session::testing::HostLobby lobby(net::start_net(net::NetMode::host()), o.name);
    const auto limit = Clock::now() + lobby_limit();
    auto next_ping = Clock::now();
    std::optional<std::size_t> pongs_when_full;
    while (Clock::now() < limit) {
        lobby.poll();
        if (lobby.code && !std::filesystem::exists(*o.host_file)) write_code(*o.host_file, *lobby.code);
        if (Clock::now() >= next_ping) {
            lobby.ping_round();
            next_ping = Clock::now() + kPingEvery;
        }
        const std::size_t guests = lobby.state.lobby_peers.size();
        if (lobby.state.lobby_names.size() >= o.players && !pongs_when_full)
            pongs_when_full = lobby.pongs;
        if (pongs_when_full && lobby.pongs >= *pongs_when_full + kPingRoundsBeforeStart * guests) {
            std::cerr << fmt::format("starting with pings {}\n",
                                     fmt::join(lobby.state.lobby_pings, " "));
            return lobby.start();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::cerr << "veltrock-peer: the lobby never filled\n";
    return std::nullopt;
}

// A guest: the game's Start if it comes to the lobby in time, else the running game's join
// (input log in chunks, then the join state).
class GuestSide {
  public:
    GuestSide(net::NetHandle net, std::string name) : net_(std::move(net)), name_(std::move(name)) {}

    std::optional<session::Session> poll() {
        std::vector<net::NetEvent> batch = net_->drain();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            net::NetEvent& e = batch[i];
            if (e.is<net::NetEvent::PeerConnected>())
                net_->send(net::WireMsg::Join{name_, net::GAME_VERSION});
            if (const auto* d = e.get_if<net::NetEvent::PeerDisconnected>()) failure = d->reason;
            if (const auto* f = e.get_if<net::NetEvent::Failed>()) failure = f->text;
            auto* m = std::get_if<net::NetEvent::Message>(&e.value);
            if (!m) continue;
            if (const auto* p = m->msg.get_if<net::WireMsg::Ping>()) {
                net_->send(net::WireMsg::Pong{p->ms});
            } else if (const auto* r = m->msg.get_if<net::WireMsg::Refused>()) {
                failure = r->text;
            } else if (const auto* st = m->msg.get_if<net::WireMsg::Start>()) {
                const auto began = Clock::now();
                session::Session s = session::Session::create(std::move(*net_), st->your_id,
                                                              st->names, st->input_delay, {});
                std::cerr << fmt::format(
                    "session built in {:.2f} s\n",
                    std::chrono::duration<double>(Clock::now() - began).count());
                for (std::size_t j = i + 1; j < batch.size(); ++j) s.handle_net_event(batch[j]);
                return s;
            } else if (auto* chunk = m->msg.get_if<net::WireMsg::InputLog>()) {
                file_chunk(std::move(*chunk));
            } else if (auto* js = m->msg.get_if<net::WireMsg::JoinState>()) {
                for (std::size_t j = i + 1; j < batch.size(); ++j) kept_.push_back(batch[j]);
                const auto began = Clock::now();
                std::cerr << fmt::format("joining at tick {} (host at {})\n", js->join_tick,
                                         js->current_tick);
                session::Session s = session::Session::join_in_progress(
                    std::move(*net_), std::move(*js), std::move(inputs_), std::move(kept_));
                std::cerr << fmt::format(
                    "session built in {:.2f} s\n",
                    std::chrono::duration<double>(Clock::now() - began).count());
                return s;
            } else if (m->msg.is<net::WireMsg::Input>() || m->msg.is<net::WireMsg::StateHash>() ||
                       m->msg.is<net::WireMsg::PlayerEvent>() ||
                       m->msg.is<net::WireMsg::Removed>()) {
                kept_.push_back(std::move(e));
            }
            if (failure) return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::string> failure;

  private:
    void file_chunk(net::WireMsg::InputLog chunk) {
        if (!session::testing::file_input_chunk(inputs_, std::move(chunk)))
            failure = std::string(session::kJoinTooLongText);
    }

    std::optional<net::NetHandle> net_;
    std::string name_;
    std::vector<std::vector<net::PlayerInput>> inputs_;
    std::vector<net::NetEvent> kept_;
};

std::optional<session::Session> guest_lobby(const Options& o) {
    const std::optional<std::string> code = wait_for_code(*o.join_file);
    if (!code) {
        std::cerr << "veltrock-peer: no friend code in " << *o.join_file << "\n";
        return std::nullopt;
    }
    GuestSide guest(net::join_net(*code), o.name);
    const auto limit = Clock::now() + lobby_limit();
    while (Clock::now() < limit) {
        if (std::optional<session::Session> s = guest.poll()) return s;
        if (guest.failure) {
            std::cerr << "veltrock-peer: " << *guest.failure << "\n";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::cerr << "veltrock-peer: the game never started\n";
    return std::nullopt;
}

// The buttons --every-activity presses in turn, one every 37 ticks, some held for a while.
constexpr std::uint16_t kActivityButtons[] = {
    sim::Buttons::PRIMARY,   sim::Buttons::SECONDARY, sim::Buttons::THROW,
    sim::Buttons::USE,       sim::Buttons::DROP,      sim::Buttons::STAND_UP,
    sim::Buttons::HOOK_MODE, sim::Buttons::BUDDY,     sim::Buttons::RUN,
    sim::Buttons::RESTART,
};

void every_activity(std::uint8_t player, std::uint64_t tick, session::LocalControls& c) {
    const std::uint64_t step = (tick + player * 11u) / 37u;
    const std::uint16_t button = kActivityButtons[step % std::size(kActivityButtons)];
    c.pitch = 0.4f * static_cast<float>(static_cast<int>(step % 5) - 2);
    c.right = static_cast<std::int8_t>(static_cast<int>(step % 3) - 1);
    c.held = (tick + player * 11u) % 37u < 20u ? button : 0;
    if ((tick + player * 11u) % 37u == 0) c.pressed |= button;
    c.wheel = tick % 97 == player ? 1.0f : 0.0f;
    c.hook_mode = static_cast<std::uint8_t>((step / 20) % 2);
}

// Every player walks, turns and jumps in a rhythm of its own.
void script(std::uint8_t player, const session::Session& s, bool activities,
            session::LocalControls& c) {
    c.active = true;
    c.yaw = static_cast<float>(player) + 0.001f * static_cast<float>(s.current_tick());
    c.forward = (s.current_tick() / 90 + player) % 2 == 0 ? 1 : 0;
    if (activities) every_activity(player, s.current_tick(), c);
    if (s.current_tick() % 200 == 100u + player) c.pressed |= sim::Buttons::JUMP;
}

bool is_input_from(const net::NetEvent& e, net::PeerId peer) {
    const auto* m = e.get_if<net::NetEvent::Message>();
    return m && m->from == peer &&
           (m->msg.is<net::WireMsg::Input>() || m->msg.is<net::WireMsg::InputBatch>());
}

// Host: the first frame waits until every guest has built its session and sent an input, so
// that a guest still building its world is not taken for a silent one. What arrives meanwhile
// waits in the session's deferred events, in order.
bool wait_for_guests(session::Session& s) {
    const auto limit = Clock::now() + lobby_limit();
    std::set<net::PeerId> waiting;
    for (const auto& [peer, player] : s.peer_players) waiting.insert(peer);
    while (!waiting.empty() && Clock::now() < limit) {
        for (net::NetEvent& e : s.net->drain()) {
            std::erase_if(waiting, [&](net::PeerId p) { return is_input_from(e, p); });
            if (const auto* d = e.get_if<net::NetEvent::PeerDisconnected>()) waiting.erase(d->peer);
            s.deferred.push_back(std::move(e));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return waiting.empty();
}

// The stretches of ticks [from, to) in which the local player was away: its own steps there are
// not the game's.
std::vector<std::pair<std::uint64_t, std::uint64_t>> own_absences(
    const std::vector<session::PlayerEventEntry>& events, std::uint8_t local_player,
    std::optional<std::uint64_t> gone_from) {
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> away;
    std::uint64_t left = kNever;
    for (const session::PlayerEventEntry& e : events) {
        if (e.player != local_player) continue;
        if (e.kind == net::PlayerEventKind::Disconnected && left == kNever) left = e.tick;
        if (e.kind == net::PlayerEventKind::Back && left != kNever) {
            away.emplace_back(left, e.tick);
            left = kNever;
        }
    }
    if (left == kNever) left = gone_from.value_or(kNever);
    if (left != kNever) away.emplace_back(left, kNever);
    return away;
}

// `left`: the tick this guest left at when it could not join again.
void print_results(const std::vector<session::PlayerEventEntry>& events, std::uint8_t local_player,
                   const std::map<std::uint64_t, std::uint64_t>& hashes, std::uint64_t last_tick,
                   std::optional<std::uint64_t> left = std::nullopt) {
    const auto away = own_absences(events, local_player, left);
    for (const auto& [tick, hash] : hashes) {
        const bool own = std::any_of(away.begin(), away.end(), [tick = tick](const auto& a) {
            return tick >= a.first && tick < a.second;
        });
        if (!own) std::cout << fmt::format("hash {} {:016x}\n", tick, hash);
    }
    for (const session::PlayerEventEntry& e : events) {
        if (e.tick > last_tick) continue;
        std::cout << fmt::format("event {} {} {}\n", e.tick, e.player, static_cast<int>(e.kind));
    }
    std::cout.flush();
}

// A guest leaves (its goodbye tells the host at once) and joins the running game again by name.
bool rejoin(std::optional<session::Session>& s, const Options& o, const char* why) {
    std::cerr << fmt::format("veltrock-peer: {} at tick {}; joining again\n", why,
                             s->current_tick());
    s.reset();
    std::this_thread::sleep_for(kRejoinPause);
    std::optional<session::Session> again = guest_lobby(o);
    if (!again) return false;
    s.emplace(std::move(*again));
    std::cerr << fmt::format("playing again as player {}\n", s->local_player);
    return true;
}

// Whether a guest is in the game or on its way into it by the host's log.
bool any_guest_playing(const session::Session& s) {
    for (const std::uint8_t player : session::event_player_ids(s.events)) {
        if (player == s.local_player) continue;
        const session::PlayerStatus status = s.latest_status(player);
        if (status == session::PlayerStatus::Present || status == session::PlayerStatus::Joining)
            return true;
    }
    return false;
}

int play(std::optional<session::Session>& s, const Options& o) {
    const auto last_tick = static_cast<std::uint64_t>(o.seconds * 60.0);
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.seconds)) +
                       lobby_limit();
    const auto rejoin_every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(o.rejoin_every));
    auto next_rejoin = Clock::now() + rejoin_every;
    session::LocalControls controls;
    // Printed at the end: a player the host marks disconnected may have stepped its own input
    // past the tick it leaves at, and what it hashed from there on is its own.
    std::map<std::uint64_t, std::uint64_t> hashes;
    std::optional<Clock::time_point> reached;
    auto guest_seen = Clock::now();  // host: the last frame some guest was in the game
    auto last = Clock::now();
    int status = 0;
    while (true) {
        const auto now = Clock::now();
        const float dt = std::min(std::chrono::duration<float>(now - last).count(),
                                  session::kMaxFrameSeconds);
        last = now;
        script(s->local_player, *s, o.every_activity, controls);
        session::tick_session(*s, controls, dt);
        for (const auto& [tick, hash] : s->own_hashes)
            if (tick <= last_tick) hashes.insert_or_assign(tick, hash);
        if (s->game_over) {
            std::cerr << "veltrock-peer: " << *s->game_over << "\n";
            if (!reached) status = 1;
            break;
        }
        const bool leave_now = o.rejoin_every > 0.0 && !reached && now >= next_rejoin;
        if (s->marked_disconnected && !o.reconnect) {
            std::cerr << "veltrock-peer: the host marked this player disconnected\n";
            status = 1;
            break;
        }
        if (s->marked_disconnected || leave_now) {
            // What the old session knew, in case the game cannot be joined again.
            const std::vector<session::PlayerEventEntry> events = s->events;
            const std::uint8_t player = s->local_player;
            const std::uint64_t left = s->current_tick();
            if (!rejoin(s, o, leave_now ? "leaving" : "the host marked this player disconnected")) {
                print_results(events, player, hashes, last_tick, left);
                return 1;
            }
            next_rejoin = Clock::now() + rejoin_every;
            last = Clock::now();
            continue;
        }
        if (!reached && s->current_tick() >= last_tick) reached = now;
        if (s->is_host() && any_guest_playing(*s)) guest_seen = now;
        const bool guests_done = !s->is_host() || now - guest_seen > kHostEmptyFor;
        if (reached && now - *reached > kLinger && guests_done) break;
        if (now > limit) {
            std::cerr << (reached ? "veltrock-peer: guests still playing at the time limit\n"
                                  : fmt::format("veltrock-peer: the game did not reach tick {}\n",
                                                last_tick));
            status = 3;
            break;
        }
        std::this_thread::sleep_for(kFramePause);
    }
    print_results(s->events, s->local_player, hashes, last_tick);
    if (s->failure) {
        std::cerr << "veltrock-peer: " << *s->failure << "\n";
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<Options> options = parse(argc, argv, error);
    if (!options) return bad_usage(error);
    engine::LogSettings logs;
    logs.sinks = {std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    engine::init_logging(logs);
    session::USE_PLAYGROUND.store(options->playground);
    try {
        // Generated before the lobby: a guest builds its session the moment its Start comes,
        // and the host's watchdog would not wait for a whole generation.
        if (!options->playground) {
            const auto began = Clock::now();
            // One world built and dropped: the allocator's pages are then the process's own.
            { const sim::Sim warm(sim::mountain_level()); }
            std::cerr << fmt::format("mountain ready in {:.1f} s\n",
                                     std::chrono::duration<double>(Clock::now() - began).count());
        }
        std::optional<session::Session> s =
            options->host_file ? host_lobby(*options) : guest_lobby(*options);
        if (!s) return 1;
        if (s->is_host() && !wait_for_guests(*s)) {
            std::cerr << "veltrock-peer: a guest never sent its first input\n";
            return 3;
        }
        std::cerr << fmt::format("playing as player {} with input delay {}\n", s->local_player,
                                 s->input_delay);
        return play(s, *options);
    } catch (const std::exception& e) {
        std::cerr << "veltrock-peer: " << e.what() << "\n";
        return 1;
    }
}
