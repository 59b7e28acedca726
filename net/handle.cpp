/*
 * Gives the game its end of a network role: commands go out through one queue, events come back
 * through another, and PeerRules is memory shared with the role behind its own mutex. start_net
 * wraps the host or guest coroutine in a Role for start_net_role, which returns the finished
 * handle. Ending a role depends on order: Closing is queued, time passes, and then the shutdown
 * signal is sent.
 */
#include <chrono>
#include <thread>

#include "net/net.h"
#include "net/roles.h"
#include "net/teardown.h"
#include "net/utf8.h"

namespace veltrock::net {

namespace {

// The player a message speaks for, for the kinds that carry one player's inputs.
std::optional<PlayerId> speaks_for(const WireMsg& msg) {
    if (auto* m = msg.get_if<WireMsg::Input>()) return m->player;
    if (auto* m = msg.get_if<WireMsg::StateHash>()) return m->player;
    if (auto* m = msg.get_if<WireMsg::InputBatch>()) return m->player;
    return std::nullopt;
}

}  // namespace

bool PeerRules::admits(PeerId peer, const WireMsg& msg) const {
    if (muted.contains(peer)) return false;
    const std::optional<PlayerId> player = speaks_for(msg);
    // Kinds that carry no player pass without a binding; only the mute above stops them.
    if (!player) return true;
    auto it = players.find(peer);
    // An unbound peer is refused. With peer 3 bound to player 2, its Input for player 1 gives
    // false and for player 2 true.
    return it != players.end() && it->second == *player;
}

NetHandle make_net_handle(Sender<std::monostate> shutdown, CommandSender commands,
                          std::shared_ptr<PeerRules> muted, EventReceiver events) {
    NetHandle h;
    h.shutdown_.emplace(std::move(shutdown));
    h.commands_ = std::move(commands);
    h.muted_ = std::move(muted);
    h.events_ = std::move(events);
    return h;
}

NetHandle NetHandle::over_queues(CommandSender commands, EventReceiver events,
                                 std::shared_ptr<PeerRules> rules) {
    NetHandle h;
    h.commands_ = std::move(commands);
    h.muted_ = std::move(rules);
    h.events_ = std::move(events);
    return h;
}

NetHandle::NetHandle(NetHandle&& other) noexcept
    : shutdown_(std::move(other.shutdown_)),
      commands_(std::move(other.commands_)),
      muted_(std::move(other.muted_)),
      events_(std::move(other.events_)) {
    // A moved-from optional still holds a value, so without this reset the emptied handle's
    // release would sleep and signal a shutdown it no longer owns.
    other.shutdown_.reset();
}

NetHandle& NetHandle::operator=(NetHandle&& other) noexcept {
    if (this != &other) {
        // The old role must get its Closing and shutdown before its queue ends are overwritten, so
        // this assignment can block for kReleaseWait.
        release();
        shutdown_ = std::move(other.shutdown_);
        other.shutdown_.reset();
        commands_ = std::move(other.commands_);
        muted_ = std::move(other.muted_);
        std::lock_guard lock(events_mu_);
        events_ = std::move(other.events_);
    }
    return *this;
}

NetHandle::~NetHandle() {
    release();
}

void NetHandle::send(WireMsg msg) {
    commands_.send(NetCommand{std::move(msg), std::nullopt, false});
}

void NetHandle::send_to(PeerId peer, WireMsg msg) {
    commands_.send(NetCommand{std::move(msg), peer, false});
}

void NetHandle::send_unreliable(const CommandSender& commands, WireMsg msg) {
    commands.send(NetCommand{std::move(msg), std::nullopt, true});
}

std::vector<NetEvent> NetHandle::drain() {
    std::lock_guard lock(events_mu_);
    return events_.drain();
}

void NetHandle::mute(PeerId peer) {
    // Default-constructed and released handles have no rules, so the call does nothing.
    if (!muted_) return;
    std::lock_guard lock(muted_->mu);
    muted_->muted.insert(peer);
}

void NetHandle::bind_player(PeerId peer, PlayerId player) {
    if (!muted_) return;
    std::lock_guard lock(muted_->mu);
    // Binding a peer again replaces its earlier player.
    muted_->players[peer] = player;
}

// Can be called twice: the first call empties both commands_ and shutdown_, so a second one sends
// nothing and does not sleep.
void NetHandle::release() {
    if (commands_) commands_.send(NetCommand{WireMsg::Closing{}, std::nullopt, false});
    if (shutdown_) {
        Sender<std::monostate> shutdown = std::move(*shutdown_);
        shutdown_.reset();
        // The signal ends the session, so the role gets this time to write the Closing first.
        std::this_thread::sleep_for(kReleaseWait);
        shutdown.send(std::monostate{});
    }
    commands_ = CommandSender{};
    muted_.reset();
    std::lock_guard lock(events_mu_);
    events_ = EventReceiver{};
}

std::string trim_code(std::string_view code) {
    return std::string(trim_unicode_space(code));
}

NetHandle start_net(NetMode mode, NetSettings settings) {
    if (auto* join = std::get_if<NetMode::Join>(&mode.value)) {
        // The code is copied into the lambda because the role runs on another thread and can
        // outlive `mode`.
        return start_net_role([code = join->code, settings](RoleIo io) {
            return run_join(code, std::move(io), settings);
        });
    }
    return start_net_role([settings](RoleIo io) { return run_host(std::move(io), settings); });
}

NetHandle join_net(std::string_view code, NetSettings settings) {
    return start_net(NetMode::join(trim_code(code)), std::move(settings));
}

}  // namespace veltrock::net
