// The game's side of the network: the network thread with its role (host or guest), the
// commands the game queues for it, the events it hands back, and the handle that ties them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "net/one_of.h"
#include "net/queue.h"
#include "net/wire.h"
#include "p2p/endpoint_config.h"

namespace veltrock::net {

using PeerId = std::uint8_t;
using PlayerId = std::uint8_t;

// The ALPN label of the game's protocol.
inline constexpr std::string_view kAlpn = "veltrock/1";

// What the network thread runs.
struct NetMode {
    struct Host {
        bool operator==(const Host&) const = default;
    };
    struct Join {
        std::string code;  // the friend code
        bool operator==(const Join&) const = default;
    };
    std::variant<Host, Join> value;

    static NetMode host() { return NetMode{Host{}}; }
    static NetMode join(std::string code) { return NetMode{Join{std::move(code)}}; }
};

// One item from the game to the network thread.
struct NetCommand {
    WireMsg msg;
    // Absent: a guest sends to the host, the host to every guest connected now. Present: the host
    // sends to that guest only (a guest ignores it).
    std::optional<PeerId> to;
    // Set: as a datagram, dropped when it does not fit; clear: as a frame on the stream.
    bool unreliable = false;
};

namespace event {

// The host's friend code, once its endpoint can be reached.
struct HostCode {
    std::string code;
    bool operator==(const HostCode&) const = default;
};
// On the host a guest that has its peer id; on a guest the host, peer 0.
struct PeerConnected {
    PeerId peer = 0;
    bool operator==(const PeerConnected&) const = default;
};
// A message from peer `from` (always 0 on a guest, also for what the host relays).
struct Message {
    WireMsg msg;
    PeerId from = 0;
    bool operator==(const Message&) const = default;
};
// That peer's connection has ended; `reason` is one of the k...Reason texts below.
struct PeerDisconnected {
    std::string reason;
    PeerId peer = 0;
    bool operator==(const PeerDisconnected&) const = default;
};
// The network session has failed; the text is meant for the player.
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};

}  // namespace event

// PeerDisconnected reasons on the host, about a guest: it sent Closing; its stream or connection
// failed; the host's game sent it Closing; the game stopped listening or let go of its queue.
inline constexpr std::string_view kGuestLeftReason = "left the game";
inline constexpr std::string_view kGuestLostReason = "lost connection";
inline constexpr std::string_view kHostClosedGuestReason = "host closed the game";
inline constexpr std::string_view kGuestClosedReason = "closed";
// PeerDisconnected reasons on a guest, about the host (peer 0).
inline constexpr std::string_view kHostLostReason = "Lost the connection to the host.";
inline constexpr std::string_view kHostClosedReason = "The host closed the game.";

// One item from the network thread to the game.
struct NetEvent : OneOf<event::HostCode, event::PeerConnected, event::Message,
                        event::PeerDisconnected, event::Failed> {
    using HostCode = event::HostCode;
    using PeerConnected = event::PeerConnected;
    using Message = event::Message;
    using PeerDisconnected = event::PeerDisconnected;
    using Failed = event::Failed;

    using OneOf::OneOf;
    bool operator==(const NetEvent&) const = default;
};

using CommandSender = Sender<NetCommand>;
using CommandReceiver = Receiver<NetCommand>;
using EventSender = Sender<NetEvent>;
using EventReceiver = Receiver<NetEvent>;

// What the game tells the host's guest tasks about its peers, behind one mutex that a task holds
// for the whole handling of one message (so a mute or a binding takes effect between messages).
struct PeerRules {
    std::mutex mu;
    // Peers whose frames and datagrams are dropped.
    std::set<PeerId> muted;
    // The player each peer speaks for; Input, StateHash and InputBatch from a peer count only for
    // its own player.
    std::map<PeerId, PlayerId> players;

    // Whether a message from `peer` may be relayed and handed to the game. Call with `mu` held.
    bool admits(PeerId peer, const WireMsg& msg) const;
};

// Settings of the roles: the endpoint's configuration and the time limits.
struct NetSettings {
    // The endpoint's configuration; the roles set its ALPN list themselves.
    p2p::EndpointConfig endpoint;
    // How long a guest tries to reach the host.
    std::chrono::milliseconds connect_timeout{25000};
    // On the host: how long a new guest may take for its handshake, then for its stream and the
    // first frame on it, its Join.
    std::chrono::milliseconds handshake_timeout{20000};
    std::chrono::milliseconds first_frame_timeout{5000};
    // Tests only: called before every frame a role reads; what it throws stands for a fault in
    // the code beneath the role.
    std::function<void()> test_fault;
};

// What the game keeps of a running network role. Movable, not copyable; releasing it (destroying
// or assigning over it) says goodbye to the peers and ends the role.
class NetHandle {
  public:
    NetHandle() = default;
    NetHandle(NetHandle&& other) noexcept;
    NetHandle& operator=(NetHandle&& other) noexcept;
    NetHandle(const NetHandle&) = delete;
    NetHandle& operator=(const NetHandle&) = delete;
    ~NetHandle();

    // To the host (on a guest) or to every guest connected now (on the host), on the stream.
    void send(WireMsg msg);
    // To one guest on the stream; a guest sends it to the host.
    void send_to(PeerId peer, WireMsg msg);
    // As a datagram through any copy of the command queue's sending end (the controls pump's).
    static void send_unreliable(const CommandSender& commands, WireMsg msg);
    // A copy of the command queue's sending end, for another thread.
    const CommandSender& commands() const { return commands_; }

    // Every event waiting, oldest first; never waits.
    std::vector<NetEvent> drain();

    // From now on the host drops everything that arrives from `peer`.
    void mute(PeerId peer);
    // From now on the host takes Input, StateHash and InputBatch from `peer` only for `player`.
    void bind_player(PeerId peer, PlayerId player);

    // False for a default-constructed or released handle.
    explicit operator bool() const { return static_cast<bool>(commands_); }

    // Queues Closing; with a network thread, waits 250 ms for it to go out, then ends the role.
    // Done by the destructor.
    void release();

    // A handle without a network thread, over queues whose other ends the caller serves (an
    // in-process network such as the tests' star). `rules` is what mute and bind_player write;
    // the release queues Closing and returns at once.
    static NetHandle over_queues(CommandSender commands, EventReceiver events,
                                 std::shared_ptr<PeerRules> rules);

  private:
    friend NetHandle make_net_handle(Sender<std::monostate> shutdown, CommandSender commands,
                                     std::shared_ptr<PeerRules> muted, EventReceiver events);

    std::optional<Sender<std::monostate>> shutdown_;
    CommandSender commands_;
    std::shared_ptr<PeerRules> muted_;
    std::mutex events_mu_;
    EventReceiver events_;
};

// Starts the thread "veltrock-net" running the role of `mode`; returns at once.
NetHandle start_net(NetMode mode, NetSettings settings = {});

// Starts the guest role for a friend code, trimmed of white space at both ends.
NetHandle join_net(std::string_view code, NetSettings settings = {});

// The text without white space (in the Unicode sense) at either end.
std::string trim_code(std::string_view code);

}  // namespace veltrock::net
