// The network roles and what they share with the network thread (internal to veltrock_net).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "net/net.h"
#include "net/teardown.h"
#include "p2p/endpoint.h"

namespace veltrock::net {

// The network layer's log target (p2p/library_log.h).
inline constexpr std::string_view kLogTarget = "veltrock::net";

// What the network session hands to its role.
struct RoleIo {
    CommandReceiver commands;
    EventSender events;
    std::shared_ptr<PeerRules> muted;
    // The run time itself (not a strand), for spawning tasks of their own.
    asio::any_io_executor pool;
};

// Whether `e` is the cancellation the network thread sends its role when it tears down.
bool is_teardown(const std::exception_ptr& e);

// A role run by the network thread; it ends the session by returning or by throwing (the
// exception's text becomes the one Failed event). When the thread tears down, the role is
// cancelled (terminal): it may still say goodbye and close its endpoint, within kRoleEndWait.
using Role = std::function<asio::awaitable<void>(RoleIo)>;

// The handle of a role on the network thread: its release fires `shutdown` after the wait.
NetHandle make_net_handle(Sender<std::monostate> shutdown, CommandSender commands,
                          std::shared_ptr<PeerRules> muted, EventReceiver events);

// Starts "veltrock-net" running `role` and returns the game's handle at once.
NetHandle start_net_role(Role role);

// The host's records shared with its guest tasks. Lock order: PeerRules::mu before either map;
// queues_mu before next_peer_mu; the two maps are never held together.
struct HostShared {
    std::mutex queues_mu;
    std::map<PeerId, Sender<WireMsg>> guest_queues;
    std::mutex connections_mu;
    std::map<PeerId, p2p::Connection> guest_connections;
    std::mutex next_peer_mu;
    PeerId next_peer_id = 1;

    EventSender events;
    std::shared_ptr<PeerRules> muted;
    NetSettings settings;
    // A guest task's unexpected failure, which ends the role.
    Sender<std::exception_ptr> faults;
};

// At most this many guests play at once: those whose Join the game has accepted (the players it
// has bound). A few more may be served: guests whose Join awaits its answer, or who are reading
// their refusal.
inline constexpr std::size_t kMaxGuests = 11;
inline constexpr std::size_t kMaxServedGuests = 32;
inline constexpr std::string_view kGameFull = "That game is full.";

// Takes the next free peer id from `counter`: never 0, never one for which `in_use` holds, and
// moves the counter past it (wrapping after 255 to 1). At least one id must be free.
PeerId take_peer_id(PeerId& counter, const std::function<bool(PeerId)>& in_use);

// `first` and the commands already queued behind it (a bounded number), up to and including a
// Closing: what the game handed over together, so that it can leave together.
std::vector<NetCommand> take_command_group(NetCommand first, CommandReceiver& commands);

asio::awaitable<void> run_host(RoleIo io, NetSettings settings);
asio::awaitable<void> serve_guest(std::shared_ptr<HostShared> shared, p2p::Incoming incoming);
asio::awaitable<void> run_join(std::string code, RoleIo io, NetSettings settings);

}  // namespace veltrock::net
