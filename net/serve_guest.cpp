// One guest on the host: handshake, admission, then its stream and datagrams until it goes.
#include <asio/steady_timer.hpp>
#include <exception>

#include "net/failures.h"
#include "net/frame.h"
#include "net/p2p_io.h"
#include "net/queue_wait.h"
#include "net/race.h"
#include "net/roles.h"

namespace veltrock::net {

namespace {

using Reason = std::string;

asio::awaitable<p2p::Connection> complete_handshake(p2p::Incoming incoming) {
    co_return co_await incoming.complete();
}

// The guest's stream and the first frame on it.
struct Opening {
    p2p::Stream stream;
    WireMsg first;
};

asio::awaitable<Opening> read_opening(p2p::Connection conn) {
    Opening opening;
    opening.stream = co_await conn.accept_bi();
    P2pRecvStream rx(opening.stream);
    opening.first = co_await read_frame(rx);
    co_return opening;
}

// Guests served now whose Join the game has accepted: it has bound them to players. Call with the
// rules' and the queues' mutexes held.
std::size_t players_served(const HostShared& shared) {
    std::size_t players = 0;
    for (const auto& [peer, queue] : shared.guest_queues)
        if (shared.muted->players.contains(peer)) ++players;
    return players;
}

// Admits the guest under the queues' mutex: the count, the id and the insertion together, so two
// guests arriving at once can neither both take the last place nor get the same id. A place is
// a player's; connections whose Join has no answer yet take none.
std::optional<PeerId> admit(HostShared& shared, Sender<WireMsg> queue) {
    std::lock_guard rules(shared.muted->mu);
    std::lock_guard lock(shared.queues_mu);
    if (players_served(shared) >= kMaxGuests || shared.guest_queues.size() >= kMaxServedGuests)
        return std::nullopt;
    PeerId peer;
    {
        std::lock_guard id_lock(shared.next_peer_mu);
        peer = take_peer_id(shared.next_peer_id,
                            [&](PeerId id) { return shared.guest_queues.contains(id); });
    }
    shared.guest_queues.emplace(peer, std::move(queue));
    return peer;
}

asio::awaitable<p2p::CloseInfo> wait_closed(p2p::Connection conn) {
    co_return co_await conn.closed();
}

// How long a guest told to go (refused, or closed by the host's game) gets to read that before its
// connection is dropped. It closes the connection itself once it has read the frame and the end
// of the stream; until then the frame may still wait behind earlier ones for the guest's window,
// and dropping the connection at once would cut it off.
constexpr auto kLastWordLinger = std::chrono::seconds(5);

// Ends the stream after the host's last word and waits, bounded, for the guest to close.
asio::awaitable<void> finish_and_linger(p2p::Connection conn, p2p::Stream stream) {
    try {
        co_await stream.finish();
    } catch (const std::exception& e) {
        if (!is_expected_failure(e)) throw;
    }
    Timed<p2p::CloseInfo> closed = co_await within(kLastWordLinger, wait_closed(conn));
    rethrow_unexpected(closed.error);
}

asio::awaitable<void> refuse(p2p::Connection conn, p2p::Stream stream) {
    try {
        P2pSendStream tx(stream);
        // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
        const WireMsg refusal = WireMsg::Refused{std::string(kGameFull)};
        co_await write_frame(tx, refusal);
        co_await finish_and_linger(conn, stream);
    } catch (const std::exception& e) {
        // The guest is gone already; nothing to tell anyone.
        if (!is_expected_failure(e)) throw;
    }
}

// What the three sides of a guest's service share; each side owns a reference.
struct Service {
    std::shared_ptr<HostShared> shared;
    PeerId peer = 0;
    p2p::Connection conn;
    p2p::Stream stream;
    // The guest's first frame, read before it was admitted; the reader hands it on first.
    std::optional<WireMsg> first;
    std::shared_ptr<RaceFlag> race = std::make_shared<RaceFlag>();
    // The host's game has closed this guest: whatever ends the service next, the host closed it.
    // Set before the Closing is written, since the guest may end the connection as soon as it has
    // read it, and that end may be heard here before the write's own completion.
    bool host_closed = false;
};

// How long the stream side may take to tell why a connection ended before the datagram side does.
constexpr auto kStreamGrace = std::chrono::seconds(2);

bool relays_on_stream(const WireMsg& msg) {
    return msg.is<WireMsg::Input>() || msg.is<WireMsg::StateHash>();
}

void relay_frame(HostShared& shared, PeerId from, const WireMsg& msg) {
    std::lock_guard lock(shared.queues_mu);
    for (const auto& [peer, queue] : shared.guest_queues) {
        if (peer != from) queue.send(msg.clone());
    }
}

void relay_datagram(HostShared& shared, PeerId from, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(shared.connections_mu);
    for (auto& [peer, conn] : shared.guest_connections) {
        // A guest that takes no datagrams, or none this long, simply misses it.
        if (peer != from) conn.send_datagram(bytes);
    }
}

// Hands one frame of the guest's on: to the other guests if it is relayed, and to the game. A
// reason when that ends the reader.
std::optional<Reason> hand_over(Service& sv, WireMsg msg) {
    if (msg.is<WireMsg::Closing>()) return Reason(kGuestLeftReason);
    HostShared& shared = *sv.shared;
    // Held for the mute check, the relay and the hand-over together.
    std::lock_guard rules(shared.muted->mu);
    if (!shared.muted->admits(sv.peer, msg)) return std::nullopt;
    if (relays_on_stream(msg)) relay_frame(shared, sv.peer, msg);
    // A game that has let go of its events has queued its Closing first: the writer ends the
    // service once that is out, so what the guest says meanwhile is dropped.
    shared.events.send(NetEvent::Message{std::move(msg), sv.peer});
    return std::nullopt;
}

asio::awaitable<Reason> reader(std::shared_ptr<Service> sv) {
    P2pRecvStream rx(sv->stream);
    HostShared& shared = *sv->shared;
    if (sv->first) {
        std::optional<Reason> end = hand_over(*sv, std::move(*sv->first));
        sv->first.reset();
        if (end) co_return *end;
    }
    for (;;) {
        WireMsg msg;
        try {
            if (shared.settings.test_fault) shared.settings.test_fault();
            msg = co_await read_frame(rx);
        } catch (const std::exception& e) {
            if (!is_expected_failure(e)) throw;
            co_return Reason(kGuestLostReason);
        }
        if (sv->race->over) co_return Reason{};
        if (std::optional<Reason> end = hand_over(*sv, std::move(msg))) co_return *end;
    }
}

// The game has turned the guest away: it gets the time to read that, and then goes.
asio::awaitable<Reason> after_refusal(std::shared_ptr<Service> sv) {
    co_await finish_and_linger(sv->conn, sv->stream);
    co_return Reason(kGuestLostReason);
}

// Frames queued together leave in one write, within these bounds: a write per frame fell behind
// a busy game on a slow machine, and the host's Closing waited at the back of the queue.
constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// Frames for one write, ending with the host's last word when there is one.
struct Batch {
    FrameBatch frames;
    bool closing = false;
    bool refused = false;
};

// `first` and what is queued behind it now, up to the bounds or a last word (Closing, Refused),
// after which nothing is written.
Batch take_batch(WireMsg first, Receiver<WireMsg>& queue) {
    Batch batch;
    std::optional<WireMsg> msg = std::move(first);
    while (msg) {
        batch.frames.add(*msg);
        batch.closing = msg->is<WireMsg::Closing>();
        batch.refused = msg->is<WireMsg::Refused>();
        if (batch.closing || batch.refused || batch.frames.count() >= kMaxBatchFrames ||
            batch.frames.size() >= kMaxBatchBytes)
            break;
        msg = queue.try_recv();
    }
    return batch;
}

asio::awaitable<Reason> writer(std::shared_ptr<Service> sv, Receiver<WireMsg> queue) {
    P2pSendStream tx(sv->stream);
    try {
        for (;;) {
            std::optional<WireMsg> msg = co_await receive(queue);
            if (!msg) co_return Reason(kGuestClosedReason);
            const Batch batch = take_batch(std::move(*msg), queue);
            if (batch.closing) sv->host_closed = true;
            try {
                co_await tx.write_all(batch.frames.bytes());
            } catch (const std::exception& e) {
                if (!is_expected_failure(e)) throw;
                co_return Reason(kGuestLostReason);
            }
            if (batch.closing) {
                co_await finish_and_linger(sv->conn, sv->stream);
                co_return Reason(kHostClosedGuestReason);
            }
            if (batch.refused) co_return co_await after_refusal(sv);
        }
    } catch (const std::exception& e) {
        // Cancelled: another side ended the service.
        if (!is_expected_failure(e)) throw;
    }
    co_return Reason{};
}

asio::awaitable<Reason> datagrams(std::shared_ptr<Service> sv) {
    HostShared& shared = *sv->shared;
    for (;;) {
        std::vector<std::uint8_t> bytes;
        bool gone = false;
        try {
            bytes = co_await sv->conn.read_datagram();
        } catch (const std::exception& e) {
            if (!is_expected_failure(e)) throw;
            gone = true;
        }
        if (gone) {
            // Frames that came before the connection's end (the guest's Closing, say) are still
            // to be read, so the stream side gets a moment to tell why it ended.
            try {
                asio::steady_timer grace(co_await asio::this_coro::executor, kStreamGrace);
                co_await grace.async_wait(asio::use_awaitable);
            } catch (const std::exception& e) {
                // Cancelled: the stream side told first.
                if (!is_expected_failure(e)) throw;
            }
            co_return Reason(kGuestLostReason);
        }
        if (sv->race->over) co_return Reason{};
        DecodeResult decoded = decode_wire_msg(bytes);
        auto* msg = std::get_if<WireMsg>(&decoded);
        // Only input batches travel as datagrams; anything else is dropped like noise.
        if (!msg || !msg->is<WireMsg::InputBatch>()) continue;

        std::lock_guard rules(shared.muted->mu);
        if (!shared.muted->admits(sv->peer, *msg)) continue;
        relay_datagram(shared, sv->peer, bytes);
        // Dropped once the game has let go, as on the stream.
        shared.events.send(NetEvent::Message{std::move(*msg), sv->peer});
    }
}

// Runs the guest's stream and datagram sides until one ends; its reason is the guest's.
asio::awaitable<Reason> serve(std::shared_ptr<Service> sv, Receiver<WireMsg> queue) {
    std::vector<asio::awaitable<Reason>> sides;
    sides.push_back(reader(sv));
    sides.push_back(writer(sv, std::move(queue)));
    sides.push_back(datagrams(sv));
    Reason reason = co_await first_of(sv->race, std::move(sides));
    if (sv->host_closed) reason = Reason(kHostClosedGuestReason);
    co_return reason;
}

// A fresh guest under a reused id starts without the old one's mute and player.
void forget_peer(PeerRules& rules, PeerId peer) {
    std::lock_guard lock(rules.mu);
    rules.muted.erase(peer);
    rules.players.erase(peer);
}

}  // namespace

asio::awaitable<void> serve_guest(std::shared_ptr<HostShared> shared, p2p::Incoming incoming) {
    const NetSettings& settings = shared->settings;

    Timed<p2p::Connection> handshake =
        co_await within(settings.handshake_timeout, complete_handshake(std::move(incoming)));
    rethrow_unexpected(handshake.error);
    if (!handshake.value) co_return;
    p2p::Connection conn = std::move(*handshake.value);

    // The guest's stream shows up with its first frame, which must be its Join, and soon: a
    // connection that sends nothing whole holds nothing of the host's for long.
    Timed<Opening> opened = co_await within(settings.first_frame_timeout, read_opening(conn));
    rethrow_unexpected(opened.error);
    if (!opened.value || !opened.value->first.is<WireMsg::Join>()) {
        conn.close(0, "");
        co_return;
    }
    p2p::Stream stream = std::move(opened.value->stream);

    auto [queue_tx, queue_rx] = make_queue<WireMsg>();
    std::optional<PeerId> peer = admit(*shared, std::move(queue_tx));
    if (!peer) {
        co_await refuse(conn, stream);
        co_return;
    }

    forget_peer(*shared->muted, *peer);
    shared->events.send(NetEvent::PeerConnected{*peer});
    {
        std::lock_guard lock(shared->connections_mu);
        shared->guest_connections.emplace(*peer, conn);
    }

    auto service = std::make_shared<Service>();
    service->shared = shared;
    service->peer = *peer;
    service->conn = conn;
    service->stream = stream;
    service->first = std::move(opened.value->first);
    const Reason reason = co_await serve(service, std::move(queue_rx));

    {
        std::lock_guard lock(shared->connections_mu);
        shared->guest_connections.erase(*peer);
    }
    {
        std::lock_guard lock(shared->queues_mu);
        shared->guest_queues.erase(*peer);
    }
    // Its mute and player go with it, not only when a later guest gets the same id.
    forget_peer(*shared->muted, *peer);
    shared->events.send(NetEvent::PeerDisconnected{reason, *peer});
    conn.close(0, "");
}

}  // namespace veltrock::net
