/*
 * Runs several players' sessions of one game inside one process and steps them until a test's
 * condition holds. In manual mode they talk over an in-memory star on a fake clock that moves in 2
 * ms slots, with the pumps cycled by hand; in real mode they use real net handles and measured
 * time. Sessions are either created directly or built by the host and guest lobbies, and
 * finish_build then sizes the per-player arrays, which share the player number as index with
 * sessions_. From there run_until repeats manual_slot or real_round, and both also poll the late
 * joiners that join has queued and add turns into players.
 */
#include "client/session/tests/peer_rig.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/session/tests/hosted_lobby.h"
#include "net/version.h"
#include "tests/hang_bound.h"

namespace veltrock::session::testing {

namespace {

// In seconds; manual_slot moves the fake clock by the same 2000 microseconds, so the two have to
// change together.
constexpr double kSlotSeconds = 0.002;  // the pump period
// Real mode: how long setup may wait for the roles, and the pause between frame rounds.
constexpr std::chrono::seconds kConnectLimit{20};
constexpr std::chrono::milliseconds kRealFramePause{4};

// A pump record as the session tick would start it, for the test to cycle.
void give_manual_pump(Session& s) {
    // The record picks up at the session's own tick, next local tick and delay. It has to exist
    // before the first manual_slot, which dereferences the pump unchecked.
    PumpShared p;
    p.clock = static_cast<double>(s.current_tick());
    p.next_tick = s.next_local_tick;
    p.input_delay = s.input_delay;
    s.pump.emplace(std::move(p));
}

// Drains `handle` until `wanted` is seen, keeping every other event but the role's own
// announcements; false at the limit.
bool wait_event(net::NetHandle& handle, const std::function<bool(const net::NetEvent&)>& wanted,
                std::vector<net::NetEvent>& kept, std::string* host_code = nullptr) {
    return veltrock::testing::eventually(
        [&] {
            bool seen = false;
            // Runs through the whole batch even once the wanted event is seen: the events have
            // already left the handle, and stopping early would lose the rest.
            for (net::NetEvent& e : handle.drain()) {
                if (const auto* code = e.get_if<net::NetEvent::HostCode>()) {
                    if (host_code) *host_code = code->code;
                } else if (!e.is<net::NetEvent::PeerConnected>()) {
                    // The wanted event is kept too, which is why build_real later strips the Joins
                    // from the host's list.
                    kept.push_back(e);
                }
                // Once seen is true, wanted is not called again. The Join wait in build_real
                // relies on this: its predicate assigns peer on each call, and a later event in
                // the batch would reset it to empty.
                seen = seen || wanted(e);
            }
            return seen;
        },
        kConnectLimit, std::chrono::milliseconds(2));
}

bool is_connected(const net::NetEvent& e, net::PeerId peer) {
    const auto* c = e.get_if<net::NetEvent::PeerConnected>();
    return c && c->peer == peer;
}

std::optional<net::PeerId> join_from(const net::NetEvent& e, const std::string& name) {
    const auto* m = e.get_if<net::NetEvent::Message>();
    const auto* join = m ? m->msg.get_if<net::WireMsg::Join>() : nullptr;
    if (!join || join->name != name) return std::nullopt;
    return m->from;
}

}  // namespace

// The settings are copied into settings_ before the parameter is moved on, because join needs them
// again for guests that arrive later.
PeerRig::PeerRig(RigMode mode, std::vector<std::string> names, std::uint64_t delay,
                 net::NetSettings settings)
    : mode_(mode), settings_(settings) {
    if (mode == RigMode::Manual) {
        build_manual(names, delay);
    } else {
        build_real(names, delay, std::move(settings));
    }
    finish_build();
}

PeerRig::PeerRig(RigMode mode, std::vector<std::string> names, HostedStart start,
                 net::NetSettings settings)
    : mode_(mode), settings_(settings) {
    if (mode == RigMode::Manual) {
        build_hosted_manual(names, start);
    } else {
        build_hosted_real(names, start, std::move(settings));
    }
    finish_build();
}

void PeerRig::finish_build() {
    // Resize, not assign: build_hosted_real has already stored the guests' switches here through
    // guest_settings, and they must survive.
    switches_.resize(sessions_.size());
    controls_.resize(sessions_.size());
    paces_.resize(sessions_.size());
    next_frame_.assign(sessions_.size(), 0.0);
    frame_index_.assign(sessions_.size(), 0);
    // Taken after the build, so the first measured frame in real mode does not include the time
    // spent connecting.
    last_frame_.assign(sessions_.size(), clock::now());
}

PeerRig::~PeerRig() {
    // Sessions (and their pumps) before the star and the clock they run on.
    sessions_.clear();
}

void PeerRig::build_manual(const std::vector<std::string>& names, std::uint64_t delay) {
    clock_.emplace(clock::FakeSleep::Advances);
    star_ = std::make_unique<net::testing::MemoryStar>();
    std::vector<net::PeerId> guests;
    // Player 0 is the host with peer id 0. The guests connect before any session is made, so the
    // host's session can be given the full list of their ids.
    for (std::size_t i = 1; i < names.size(); ++i) guests.push_back(star_->connect_guest());
    peer_ids_.push_back(0);
    peer_ids_.insert(peer_ids_.end(), guests.begin(), guests.end());
    for (std::size_t player = 0; player < names.size(); ++player) {
        const auto id = static_cast<std::uint8_t>(player);
        Session s = Session::create(star_->take_handle(peer_ids_[player]), id, names, delay,
                                    id == 0 ? guests : std::vector<net::PeerId>{});
        give_manual_pump(s);
        sessions_.emplace_back(std::move(s));
    }
}

void PeerRig::build_real(const std::vector<std::string>& names, std::uint64_t delay,
                         net::NetSettings settings) {
    std::vector<std::vector<net::NetEvent>> kept(names.size());
    net::NetHandle host = net::start_net(net::NetMode::host(), settings);
    std::string code;
    if (!wait_event(
            host, [](const net::NetEvent& e) { return e.is<net::NetEvent::HostCode>(); }, kept[0],
            &code))
        throw std::runtime_error("the host never got its code");
    code_ = code;
    std::vector<net::NetHandle> guest_handles;
    std::vector<net::PeerId> guests;
    for (std::size_t i = 1; i < names.size(); ++i) {
        guest_handles.push_back(net::join_net(code, settings));
        // Waits for the connection to peer 0, the host, before the Join is sent.
        if (!wait_event(
                guest_handles.back(), [](const net::NetEvent& e) { return is_connected(e, 0); },
                kept[i]))
            throw std::runtime_error("a guest never reached the host");
        // The host announces a guest with its first message: the lobby's Join.
        guest_handles.back().send(net::WireMsg::Join{names[i], net::GAME_VERSION});
        std::optional<net::PeerId> peer;
        if (!wait_event(
                host,
                [&](const net::NetEvent& e) { return (peer = join_from(e, names[i])).has_value(); },
                kept[0]))
            throw std::runtime_error("the host never heard a guest's Join");
        // Guests join one at a time, each heard before the next starts, so this list is in player
        // order.
        guests.push_back(*peer);
    }
    // The lobby is over: its Joins are not the running game's.
    std::erase_if(kept[0], [](const net::NetEvent& e) {
        const auto* m = e.get_if<net::NetEvent::Message>();
        return m && m->msg.get_if<net::WireMsg::Join>();
    });
    peer_ids_.push_back(0);
    peer_ids_.insert(peer_ids_.end(), guests.begin(), guests.end());
    for (std::size_t player = 0; player < names.size(); ++player) {
        const auto id = static_cast<std::uint8_t>(player);
        // guest_handles has no entry for the host, so it is shifted by one: player 2 takes
        // guest_handles[1].
        net::NetHandle h = id == 0 ? std::move(host) : std::move(guest_handles[player - 1]);
        Session s = Session::create(std::move(h), id, names, delay,
                                    id == 0 ? guests : std::vector<net::PeerId>{});
        // Events drained during setup will not come out of the handle again, so they are handed to
        // the session here.
        s.deferred = std::move(kept[player]);
        sessions_.emplace_back(std::move(s));
    }
}

void PeerRig::build_hosted_manual(const std::vector<std::string>& names,
                                  const HostedStart& start) {
    clock_.emplace(clock::FakeSleep::Advances);
    star_ = std::make_unique<net::testing::MemoryStar>();
    HostLobby host(star_->take_handle(0), names[0]);
    // Slot 0 stays empty so that the index is the player number; the loops over guests skip it.
    std::vector<std::optional<GuestLobby>> guests(names.size());
    peer_ids_.assign(names.size(), 0);
    for (std::size_t i = 1; i < names.size(); ++i) {
        peer_ids_[i] = star_->connect_guest();
        guests[i].emplace(star_->take_handle(peer_ids_[i]), names[i]);
    }
    // Connections, then the Joins (in guest id order), then the lists.
    for (int round = 0; round < 4; ++round) {
        // Delivering first lets each poll see what the round before sent: a guest sees its
        // connection and sends its Join, a later round brings that to the host, and the list goes
        // back after it.
        star_->deliver();
        host.poll();
        for (auto& g : guests)
            if (g) (void)g->poll();
    }
    // The list holds the host's own name as well, so three names need three entries.
    if (host.state.lobby_names.size() != names.size())
        throw std::runtime_error("the lobby did not list every guest");
    finish_hosted(host, guests, start);
    for (int round = 0; round < 8 && waiting_guests(guests); ++round) {
        // The host's Start has to be delivered before a guest can build its session; the loop ends
        // early once no guest is waiting.
        star_->deliver();
        take_started(guests);
    }
    for (auto& s : sessions_)
        if (s) give_manual_pump(*s);
}

void PeerRig::build_hosted_real(const std::vector<std::string>& names, const HostedStart& start,
                                net::NetSettings settings) {
    HostLobby host(net::start_net(net::NetMode::host(), settings), names[0]);
    const auto until = [](const std::function<bool()>& step) {
        if (!veltrock::testing::eventually(step, kConnectLimit, std::chrono::milliseconds(2)))
            throw std::runtime_error("the lobby took too long");
    };
    until([&] {
        host.poll();
        return host.code.has_value();
    });
    code_ = *host.code;
    std::vector<std::optional<GuestLobby>> guests(names.size());
    peer_ids_.assign(names.size(), 0);
    switches_.resize(names.size());
    for (std::size_t i = 1; i < names.size(); ++i) {
        guests[i].emplace(net::join_net(code_, guest_settings(static_cast<std::uint8_t>(i))),
                          names[i]);
        until([&] {
            // Entry 0 is the host, so guest 1 is listed once the size reaches 2. The guests that
            // joined earlier are polled along with the new one.
            if (host.state.lobby_names.size() > i) return true;
            host.poll();
            for (auto& g : guests)
                if (g) (void)g->poll();
            if (guests[i]->failure) throw std::runtime_error(*guests[i]->failure);
            return false;
        });
        // The last peer is guest i because the next guest does not connect until this one is
        // listed.
        peer_ids_[i] = host.state.lobby_peers.back();
    }
    for (unsigned round = 0; round < start.ping_rounds; ++round) {
        // Counted from the current total: with three names and 4 pongs so far, the round ends at
        // 6, one more from each of the two guests.
        const std::size_t wanted = host.pongs + (names.size() - 1);
        host.ping_round();
        until([&] {
            if (host.pongs >= wanted) return true;
            host.poll();
            for (auto& g : guests)
                if (g) (void)g->poll();
            return false;
        });
    }
    finish_hosted(host, guests, start);
    until([&] {
        if (!waiting_guests(guests)) return true;
        take_started(guests);
        return false;
    });
}

void PeerRig::finish_hosted(HostLobby& host, std::vector<std::optional<GuestLobby>>& guests,
                            const HostedStart& start) {
    // Runs while the lobby is complete but before host.start reads the roster.
    if (start.before_start) start.before_start(host.state, *this);
    lobby_pings = host.state.lobby_pings;
    // Sized before take_started, which stores each guest's session by index.
    sessions_.resize(guests.size());
    std::optional<Session> hosted = host.start();
    if (!hosted) throw std::runtime_error("the host's game did not start");
    sessions_[0].emplace(std::move(*hosted));
    chosen_delay = sessions_[0]->input_delay;
    take_started(guests);
}

bool PeerRig::waiting_guests(const std::vector<std::optional<GuestLobby>>& guests) const {
    // A guest stops waiting when its session is built or when it has failed, so a failure also
    // ends the loops that wait on this.
    return std::any_of(guests.begin(), guests.end(),
                       [](const std::optional<GuestLobby>& g) { return g && g->waiting(); });
}

void PeerRig::take_started(std::vector<std::optional<GuestLobby>>& guests) {
    for (std::size_t i = 1; i < guests.size(); ++i) {
        if (!guests[i] || !guests[i]->waiting()) continue;
        if (std::optional<Session> s = guests[i]->poll()) sessions_[i].emplace(std::move(*s));
    }
}

net::NetSettings PeerRig::guest_settings(std::uint8_t player) {
    net::NetSettings s = settings_;
    // Each guest gets its own switches, shared between its endpoint and switches_, so a test can
    // act on one guest alone. The copy leaves settings_ unchanged.
    s.endpoint.test = std::make_shared<p2p::TestSwitches>();
    if (switches_.size() <= player) switches_.resize(player + 1u);
    switches_[player] = s.endpoint.test;
    return s;
}

// Only queues the joiner; its session appears in a later poll_joiners. Manual mode returns null,
// as there is no endpoint to switch.
std::shared_ptr<p2p::TestSwitches> PeerRig::join(const std::string& name, bool apart) {
    Joiner j;
    j.name = name;
    if (mode_ == RigMode::Manual) {
        j.peer = star_->connect_guest();
        j.lobby.emplace(star_->take_handle(j.peer), name, net::GAME_VERSION, JoinerPump::Later);
        joiners_.push_back(std::move(j));
        return nullptr;
    }
    net::NetSettings s = settings_;
    j.switches = std::make_shared<p2p::TestSwitches>();
    s.endpoint.test = j.switches;
    j.connecting.emplace(net::join_net(code_, s));
    j.name = name;
    j.apart = apart;
    joiners_.push_back(std::move(j));
    return joiners_.back().switches;
}

std::optional<Session> PeerRig::poll_lobby(Joiner& j) {
    if (!j.lobby) return std::nullopt;
    if (!j.apart) return j.lobby->poll();
    // One poll runs at a time on its own thread. It holds a pointer to the lobby inside j, so j
    // must stay in place until the poll has finished.
    if (!j.polling.valid())
        j.polling = std::async(std::launch::async, [lobby = &*j.lobby] { return lobby->poll(); });
    if (j.polling.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return std::nullopt;
    // get leaves the future invalid, which tells poll_joiners that the lobby may be touched again
    // and lets the next call start a new poll.
    return j.polling.get();
}

void PeerRig::poll_joiners() {
    for (auto it = joiners_.begin(); it != joiners_.end();) {
        Joiner& j = *it;
        if (j.connecting) {
            for (const net::NetEvent& e : j.connecting->drain()) {
                if (const auto* d = e.get_if<net::NetEvent::PeerDisconnected>())
                    join_failures.push_back(d->reason);
                // JoinerLobby sends its Join when constructed, so it is made only once the host is
                // connected. The second test stops the handle from being moved out twice.
                if (!is_connected(e, 0) || j.lobby) continue;
                j.lobby.emplace(std::move(*j.connecting), j.name);
            }
            if (j.lobby) j.connecting.reset();
        }
        std::optional<Session> s = poll_lobby(j);
        // Still valid means the poll is running on the other thread, so the lobby's fields must
        // not be read yet.
        if (j.polling.valid()) {
            ++it;
            continue;
        }
        if (j.lobby && j.lobby->failure) join_failures.push_back(*j.lobby->failure);
        if (j.lobby && j.lobby->failure) {
            it = joiners_.erase(it);
            continue;
        }
        if (!s) {
            ++it;
            continue;
        }
        const std::uint8_t player = s->local_player;
        join_chunks[player] = j.lobby->chunk_starts;
        net::PeerId from = 0;
        // In real mode the joiner's peer id is known only to the host's session, so it is looked
        // up by player number; it stays 0 if no entry matches.
        if (has(0))
            for (const auto& [p, pl] : sessions_[0]->peer_players)
                if (pl == player) from = p;
        std::shared_ptr<p2p::TestSwitches> sw = j.switches;
        if (mode_ == RigMode::Manual) from = j.peer;
        add(player, std::move(*s), from);
        switches_.resize(sessions_.size());
        switches_[player] = sw;
        it = joiners_.erase(it);
    }
}

void PeerRig::add(std::uint8_t player, Session session, net::PeerId peer) {
    // manual_slot needs a pump on every session, and a joiner's lobby in this mode was told to
    // leave it for later.
    if (mode_ == RigMode::Manual && !session.pump) give_manual_pump(session);
    if (player >= sessions_.size()) {
        // All per-player arrays grow together. If the number skips some slots, those hold no
        // session and the frame loops pass over them.
        const std::size_t n = player + 1u;
        sessions_.resize(n);
        peer_ids_.resize(n, 0);
        controls_.resize(n);
        paces_.resize(n);
        switches_.resize(n);
        next_frame_.resize(n, elapsed_);
        frame_index_.resize(n, 0);
        last_frame_.resize(n, clock::now());
    }
    sessions_[player].emplace(std::move(session));
    peer_ids_[player] = peer;
    // Frames start from now. An old time here would make a frame due in every slot until it caught
    // up.
    next_frame_[player] = elapsed_;
    last_frame_[player] = clock::now();
}

void PeerRig::frame(std::uint8_t player, float dt) {
    Session& s = *sessions_[player];
    // The script sets the controls before the tick that reads them, and after_frame sees the
    // result of that same tick.
    if (script) script(player, s, controls_[player]);
    tick_session(s, controls_[player], dt);
    if (after_frame) after_frame(player, s);
}

void PeerRig::manual_slot() {
    clock::advance(std::chrono::microseconds(2000));
    elapsed_ += kSlotSeconds;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (!sessions_[i]) continue;
        Session& s = *sessions_[i];
        {
            // Held for the pump cycle only and released before frame ticks the same session.
            std::lock_guard lock(s.pump->record->mu);
            // pump_speed scales the time the pump sees: at 0.5 it gets 1 ms in each 2 ms slot.
            pump_cycle(s.pump->record->shared, kSlotSeconds * paces_[i].pump_speed,
                       s.net->commands(), s.local_player);
        }
        // A frame is due once its start time has come; it lasted the frame length before it.
        const std::vector<double>& lengths = paces_[i].frames;
        // The small margin absorbs rounding from adding up 0.002, which could otherwise push a due
        // frame into the next slot.
        if (elapsed_ + 1e-9 < next_frame_[i]) continue;
        // The lengths repeat in a cycle, so the list must not be empty: {0.01, 0.03} gives 0.01,
        // 0.03, 0.01 and so on.
        const double length = lengths[frame_index_[i] % lengths.size()];
        frame_index_[i]++;
        // Added to the planned time, not to elapsed_, so rounding up to a slot does not build up:
        // 5 ms frames planned at 5, 10 and 15 ms run at 6, 10 and 16.
        next_frame_[i] += length;
        frame(static_cast<std::uint8_t>(i), static_cast<float>(length));
    }
    poll_joiners();
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // One draw per slot: at 0.1 about one slot in ten has dropping switched on. With no loss set,
    // rng_ is not advanced.
    star_->drop_datagrams(datagram_loss > 0.0 && chance(rng_) < datagram_loss);
    star_->deliver();
}

void PeerRig::real_round() {
    poll_joiners();
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (!sessions_[i]) continue;
        // Read anew for each session, since the frames before it in this round take time of their
        // own.
        const Instant now = clock::now();
        const auto dt = static_cast<float>(clock::seconds_between(last_frame_[i], now));
        last_frame_[i] = now;
        // The cap keeps a stalled round from reaching the session as one very long frame.
        frame(static_cast<std::uint8_t>(i), std::min(dt, kMaxFrameSeconds));
    }
    std::this_thread::sleep_for(kRealFramePause);
}

void PeerRig::run_for(double seconds) {
    (void)run_until([] { return false; }, seconds);
}

bool PeerRig::run_until(const std::function<bool()>& done, double limit) {
    const double end = elapsed_ + limit;
    const Instant start = clock::now();
    const double base = elapsed_;
    while (elapsed_ < end) {
        if (done()) return true;
        if (mode_ == RigMode::Manual) {
            manual_slot();
        } else {
            real_round();
            // Real time is measured from the start of this run and added to base, so elapsed_
            // carries on from earlier runs. In manual mode manual_slot advances it.
            elapsed_ = base + clock::seconds_between(start, clock::now());
        }
    }
    // Checked once more so that a condition met by the very last step still counts.
    return done();
}

bool PeerRig::all_reached(std::uint64_t tick) const {
    return std::all_of(sessions_.begin(), sessions_.end(), [&](const std::optional<Session>& s) {
        // An empty slot counts as having reached the tick, so players without a session do not
        // hold up the wait.
        return !s || s->current_tick() >= tick;
    });
}

}  // namespace veltrock::session::testing
