// The guest role: reach the host named by the friend code, then carry messages both ways.
#include <algorithm>
#include <asio/cancellation_state.hpp>
#include <exception>
#include <stdexcept>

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

constexpr std::string_view kBadCode = "That doesn't look like a friend code.";
constexpr std::string_view kUnreachable =
    "Couldn't reach that game. Check the code and that the host is still in the lobby.";
constexpr PeerId kHostPeer = 0;

// Past our own limit, so that ours decides and gives the player its text.
constexpr auto kEndpointConnectSlack = std::chrono::seconds(5);

// The reason the relay ended with, if any.
using Outcome = std::optional<std::string>;

// The host is lost: the player's text is the same whatever happened, so the log keeps the cause
// (unless the relay was over already, and this is only its cancellation).
Outcome host_lost(const RaceFlag& race, std::string_view during, const std::exception& e) {
    if (!race.over)
        p2p::log::info(kLogTarget, "the connection to the host ended while {}: {}", during,
                       e.what());
    return std::string(kHostLostReason);
}

asio::awaitable<p2p::Connection> connect_to(p2p::Endpoint endpoint, PublicKey key,
                                            p2p::ConnectOptions options) {
    std::string alpn(kAlpn);
    co_return co_await endpoint.connect(key, std::move(alpn), options);
}

struct Relay {
    p2p::Connection conn;
    p2p::Stream stream;
    EventSender events;
    CommandReceiver commands;
    // The frames the game queued up to its Closing, ending with it: taken, not yet written.
    std::optional<FrameBatch> last_word;
    std::function<void()> test_fault;
    std::shared_ptr<RaceFlag> race = std::make_shared<RaceFlag>();
};

asio::awaitable<Outcome> frames_from_host(std::shared_ptr<Relay> r) {
    P2pRecvStream rx(r->stream);
    for (;;) {
        WireMsg msg;
        try {
            if (r->test_fault) r->test_fault();
            msg = co_await read_frame(rx);
        } catch (const std::exception& e) {
            if (!is_expected_failure(e)) throw;
            co_return host_lost(*r->race, "reading", e);
        }
        if (r->race->over) co_return std::nullopt;
        if (msg.is<WireMsg::Closing>()) co_return std::string(kHostClosedReason);
        if (!r->events.send(NetEvent::Message{std::move(msg), kHostPeer})) co_return std::nullopt;
    }
}

// Datagrams first, held for the frames when there are any, so that a tick's input and its batch
// leave in one packet. Too big for a datagram, or none allowed: dropped, never streamed instead.
void send_group_datagrams(Relay& r, const std::vector<NetCommand>& group, bool frames_follow) {
    for (const NetCommand& cmd : group) {
        if (!cmd.unreliable) continue;
        std::optional<Bytes> bytes = encode_datagram(P2pDatagrams(r.conn), cmd.msg);
        if (!bytes) continue;
        if (frames_follow) {
            r.conn.send_datagram_with_next_write(*bytes);
        } else {
            r.conn.send_datagram(*bytes);
        }
    }
}

// The group's frames, in order, as one write.
FrameBatch group_frames(const std::vector<NetCommand>& group) {
    FrameBatch frames;
    for (const NetCommand& cmd : group) {
        if (!cmd.unreliable) frames.add(cmd.msg);
    }
    return frames;
}

// Writes the game's frames a group at a time. A group that ends with the Closing is kept for the
// goodbye, before anything else is checked, so that a Closing once taken is never dropped.
asio::awaitable<Outcome> commands_from_game(std::shared_ptr<Relay> r) {
    try {
        for (;;) {
            std::optional<NetCommand> cmd = co_await receive(r->commands);
            if (!cmd) co_return std::nullopt;
            const std::vector<NetCommand> group = take_command_group(std::move(*cmd), r->commands);
            FrameBatch frames = group_frames(group);
            if (group.back().msg.is<WireMsg::Closing>()) {
                send_group_datagrams(*r, group, true);
                r->last_word = std::move(frames);
                co_return std::nullopt;
            }
            if (r->race->over) co_return std::nullopt;
            send_group_datagrams(*r, group, !frames.empty());
            if (frames.empty()) continue;
            try {
                co_await r->stream.write_all(frames.bytes());
            } catch (const std::exception& e) {
                if (!is_expected_failure(e)) throw;
                co_return host_lost(*r->race, "writing", e);
            }
        }
    } catch (const std::exception& e) {
        // Cancelled: another activity ended the relay.
        if (!is_expected_failure(e)) throw;
    }
    co_return std::nullopt;
}

// The frames still queued up to the game's Closing, ending with it; none when it queued none.
std::optional<FrameBatch> queued_last_word(CommandReceiver& commands) {
    std::vector<NetCommand> queued = commands.drain();
    auto closing = std::find_if(queued.begin(), queued.end(), [](const NetCommand& cmd) {
        return cmd.msg.is<WireMsg::Closing>();
    });
    if (closing == queued.end()) return std::nullopt;
    queued.erase(std::next(closing), queued.end());
    return group_frames(queued);
}

// Done when the host, having read the Closing, has closed the connection.
asio::awaitable<p2p::CloseInfo> deliver_last_word(p2p::Connection conn, p2p::Stream stream,
                                                  FrameBatch frames) {
    co_await stream.write_all(frames.bytes());
    co_await stream.finish();
    co_return co_await conn.closed();
}

// The game's Closing, taken or still queued, gets kClosingGrace to reach the host; closing the
// connection sooner would cut it off (a loaded machine may not have sent it yet, or a lost packet
// may not have been sent again).
asio::awaitable<void> say_goodbye(std::shared_ptr<Relay> r) {
    if (!r->last_word) r->last_word = queued_last_word(r->commands);
    if (!r->last_word) co_return;
    Timed<p2p::CloseInfo> said = co_await within(
        kClosingGrace, deliver_last_word(r->conn, r->stream, std::move(*r->last_word)));
    // The host gone already has no use for it.
    rethrow_unexpected(said.error);
    if (said.timed_out())
        p2p::log::info(kLogTarget, "the goodbye to the host was cut off after {} ms",
                       kClosingGrace.count());
}

asio::awaitable<Outcome> datagrams_from_host(std::shared_ptr<Relay> r) {
    try {
        for (;;) {
            std::vector<std::uint8_t> bytes;
            try {
                bytes = co_await r->conn.read_datagram();
            } catch (const std::exception& e) {
                // The connection's end is told by the stream; this side just stops.
                if (!is_expected_failure(e)) throw;
                break;
            }
            if (r->race->over) co_return std::nullopt;
            DecodeResult decoded = decode_wire_msg(bytes);
            auto* msg = std::get_if<WireMsg>(&decoded);
            if (!msg || !msg->is<WireMsg::InputBatch>()) continue;
            if (!r->events.send(NetEvent::Message{std::move(*msg), kHostPeer})) {
                co_return std::nullopt;
            }
        }
        co_await wait_forever();
    } catch (const std::exception& e) {
        // Cancelled: another activity ended the relay.
        if (!is_expected_failure(e)) throw;
    }
    co_return std::nullopt;
}

}  // namespace

// GCC 12 takes asio's frame allocator, inlined here, for a mismatch with its own delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_join(std::string code, RoleIo io, NetSettings settings) {
    const std::optional<PublicKey> host = parse_friend_code(code);
    if (!host) throw RoleFailure(std::string(kBadCode));

    p2p::EndpointConfig config = settings.endpoint;
    config.alpns.clear();  // a guest accepts no connections
    p2p::Endpoint endpoint = co_await p2p::Endpoint::bind(std::move(config));

    p2p::ConnectOptions options;
    options.timeout = settings.connect_timeout + kEndpointConnectSlack;
    Timed<p2p::Connection> connected =
        co_await within(settings.connect_timeout, connect_to(endpoint, *host, options));
    if (connected.error) std::rethrow_exception(connected.error);
    if (!connected.value) throw RoleFailure(std::string(kUnreachable));
    p2p::Connection conn = std::move(*connected.value);
    // The endpoint has checked the host's key already; a mismatch here would be its bug.
    if (conn.peer_key() != *host) throw RoleFailure(std::string(kUnreachable));

    p2p::Stream stream = co_await conn.open_bi();
    io.events.send(NetEvent::PeerConnected{kHostPeer});

    auto relay = std::make_shared<Relay>();
    relay->conn = conn;
    relay->stream = stream;
    relay->events = io.events;
    relay->commands = std::move(io.commands);
    relay->test_fault = settings.test_fault;
    std::vector<asio::awaitable<Outcome>> activities;
    activities.push_back(frames_from_host(relay));
    activities.push_back(commands_from_game(relay));
    activities.push_back(datagrams_from_host(relay));
    Outcome reason;
    std::exception_ptr ended;
    try {
        reason = co_await first_of(relay->race, std::move(activities));
    } catch (...) {
        ended = std::current_exception();
    }
    if (ended && !is_teardown(ended)) std::rethrow_exception(ended);
    // Leaving, or torn down by the network thread: the goodbye and the closes that follow are
    // bounded by their own waits, and a teardown that comes meanwhile does not cut them short.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (!reason) co_await say_goodbye(relay);

    if (reason) io.events.send(NetEvent::PeerDisconnected{*reason, kHostPeer});
    conn.close(0, "bye");
    co_await endpoint.close();
}

#pragma GCC diagnostic pop

}  // namespace veltrock::net
