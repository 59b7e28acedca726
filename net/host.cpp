// The host role: the endpoint guests reach, the friend code, the fan-out of the game's commands
// and the accept loop that gives every guest a task of its own.

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <set>
#include <vector>

#include "net/failures.h"
#include "net/frame.h"
#include "net/friend_code.h"
#include "net/p2p_io.h"
#include "net/queue_wait.h"
#include "net/race.h"
#include "net/roles.h"
#include "net/teardown.h"
#include "p2p/library_log.h"

namespace veltrock::net {

namespace {

// How often the host, ending, looks whether its guests' services have written the Closing.
constexpr auto kClosingPoll = std::chrono::milliseconds(10);

void fan_out_reliable(HostShared& shared, const NetCommand& cmd) {
    std::lock_guard lock(shared.queues_mu);
    for (const auto& [peer, queue] : shared.guest_queues) {
        if (!cmd.to || *cmd.to == peer) queue.send(cmd.msg.clone());
    }
}

// Whom a group's frames go to: every guest, or some.
struct FrameTargets {
    bool everyone = false;
    std::set<PeerId> some;
    bool reach(PeerId peer) const { return everyone || some.contains(peer); }
};

FrameTargets frame_targets(const std::vector<NetCommand>& group) {
    FrameTargets targets;
    for (const NetCommand& cmd : group) {
        if (cmd.unreliable) continue;
        if (cmd.to) {
            targets.some.insert(*cmd.to);
        } else {
            targets.everyone = true;
        }
    }
    return targets;
}

// A datagram to a guest that a frame of the same group follows waits for that frame's write, so
// that both leave in one packet.
void fan_out_unreliable(HostShared& shared, const NetCommand& cmd, const FrameTargets& frames) {
    std::lock_guard lock(shared.connections_mu);
    for (auto& [peer, conn] : shared.guest_connections) {
        if (cmd.to && *cmd.to != peer) continue;
        // Encoded per guest: each connection has its own datagram limit. A guest that takes none,
        // or none this long, gets nothing; the others are not affected.
        std::optional<Bytes> bytes = encode_datagram(P2pDatagrams(conn), cmd.msg);
        if (!bytes) continue;
        if (frames.reach(peer)) {
            conn.send_datagram_with_next_write(*bytes);
        } else {
            conn.send_datagram(*bytes);
        }
    }
}

// Takes the game's commands in order, a group at a time: its datagrams, then its frames. It never
// ends the role: once the game has let go of the queue it waits until the role is dropped.
asio::awaitable<bool> command_loop(std::shared_ptr<HostShared> shared, CommandReceiver commands) {
    try {
        for (;;) {
            std::optional<NetCommand> cmd = co_await receive(commands);
            if (!cmd) co_await wait_forever();
            const std::vector<NetCommand> group = take_command_group(std::move(*cmd), commands);
            const FrameTargets targets = frame_targets(group);
            for (const NetCommand& c : group)
                if (c.unreliable) fan_out_unreliable(*shared, c, targets);
            for (const NetCommand& c : group)
                if (!c.unreliable) fan_out_reliable(*shared, c);
        }
    } catch (const std::exception& e) {
        // Cancelled: the accept loop has ended the role.
        if (!is_expected_failure(e)) throw;
    }
    co_return false;
}

// A guest task's failures are its own connection's and end quietly inside it; one that escapes is
// a fault, and ends the whole role.
void spawn_guest(const std::shared_ptr<HostShared>& shared, asio::any_io_executor pool,
                 p2p::Incoming incoming) {
    asio::co_spawn(asio::make_strand(pool), serve_guest(shared, std::move(incoming)),
                   [faults = shared->faults](std::exception_ptr e) {
                       if (e) faults.send(e);
                   });
}

// Ends the role with the first fault of a guest task.
asio::awaitable<bool> fault_watch(Receiver<std::exception_ptr> faults) {
    std::optional<std::exception_ptr> fault = co_await receive(faults);
    if (fault) std::rethrow_exception(*fault);
    co_await wait_forever();
    co_return false;
}

bool guests_served(HostShared& shared) {
    std::lock_guard lock(shared.queues_mu);
    return !shared.guest_queues.empty();
}

// Every guest still served is told the game is over (the game's own Closing may be ahead of this
// one; a guest reads only the first) and gets a bounded time to have it written.
asio::awaitable<void> close_guests(std::shared_ptr<HostShared> shared) {
    fan_out_reliable(*shared, NetCommand{WireMsg::Closing{}, std::nullopt, false});
    const auto deadline = std::chrono::steady_clock::now() + kClosingGrace;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (guests_served(*shared) && std::chrono::steady_clock::now() < deadline) {
        poll.expires_after(kClosingPoll);
        co_await poll.async_wait(asio::use_awaitable);
    }
}

// Ends when the endpoint accepts no more connections.
asio::awaitable<bool> accept_loop(std::shared_ptr<HostShared> shared, p2p::Endpoint endpoint,
                                  asio::any_io_executor pool) {
    try {
        for (;;) {
            std::optional<p2p::Incoming> incoming = co_await endpoint.accept();
            if (!incoming) break;
            spawn_guest(shared, pool, std::move(*incoming));
        }
    } catch (const std::system_error& e) {
        // Cancelled: the role is over.
        if (e.code() != asio::error::operation_aborted) throw;
    } catch (const p2p::Error& e) {
        p2p::log::warn(kLogTarget, "host stops accepting guests: {}", e.what());
    }
    co_return true;
}

}  // namespace

PeerId take_peer_id(PeerId& counter, const std::function<bool(PeerId)>& in_use) {
    PeerId id = counter;
    while (id == 0 || in_use(id)) ++id;
    counter = static_cast<PeerId>(id + 1);
    if (counter == 0) counter = 1;
    return id;
}

std::vector<NetCommand> take_command_group(NetCommand first, CommandReceiver& commands) {
    // Bounded, so that a game that hands over faster than this loop takes cannot hold it.
    constexpr std::size_t kMaxGroup = 64;
    std::vector<NetCommand> group;
    group.push_back(std::move(first));
    while (group.size() < kMaxGroup && !group.back().msg.is<WireMsg::Closing>()) {
        std::optional<NetCommand> next = commands.try_recv();
        if (!next) break;
        group.push_back(std::move(*next));
    }
    return group;
}

asio::awaitable<void> run_host(RoleIo io, NetSettings settings) {
    p2p::EndpointConfig config = settings.endpoint;
    config.alpns = {std::string(kAlpn)};
    p2p::Endpoint endpoint = co_await p2p::Endpoint::bind(std::move(config));
    co_await endpoint.relay_connected();
    io.events.send(NetEvent::HostCode{encode_friend_code(endpoint.public_key())});

    auto [faults_tx, faults_rx] = make_queue<std::exception_ptr>();
    auto shared = std::make_shared<HostShared>();
    shared->faults = std::move(faults_tx);
    shared->events = io.events;
    shared->muted = io.muted;
    shared->settings = std::move(settings);

    std::vector<asio::awaitable<bool>> loops;
    loops.push_back(command_loop(shared, std::move(io.commands)));
    loops.push_back(accept_loop(shared, endpoint, io.pool));
    loops.push_back(fault_watch(std::move(faults_rx)));
    auto race = std::make_shared<RaceFlag>();
    std::exception_ptr ended;
    try {
        co_await first_of(race, std::move(loops));
    } catch (...) {
        ended = std::current_exception();
    }
    if (ended && !is_teardown(ended)) std::rethrow_exception(ended);
    // The network thread tears down: the guests hear why before the endpoint closes their
    // connections.
    co_await asio::this_coro::reset_cancellation_state();
    co_await close_guests(shared);
    co_await endpoint.close();
}

}  // namespace veltrock::net
