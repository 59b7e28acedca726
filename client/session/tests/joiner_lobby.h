// A stand-in for the menus' side of joining a running game: sends Join, collects the input-log
// chunks (list i of a chunk at tick start_tick + i) and every other event until the join state
// arrives, then builds the joiner's session with Session::join_in_progress and hands it what
// came after the join state in the same batch. Refusals and the join limit end it with a text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/session/session.h"
#include "net/net.h"

namespace veltrock::session::testing {

// Files one input-log chunk (list i at tick start_tick + i); false, filing nothing, for a
// chunk whose ticks run past the join limit.
inline bool file_input_chunk(std::vector<std::vector<net::PlayerInput>>& inputs,
                             net::WireMsg::InputLog chunk) {
    const std::uint64_t n = chunk.ticks.size();
    if (chunk.start_tick > kJoinTickLimit || n > kJoinTickLimit - chunk.start_tick) return false;
    if (inputs.size() < chunk.start_tick + n) inputs.resize(chunk.start_tick + n);
    for (std::uint64_t i = 0; i < n; ++i) inputs[chunk.start_tick + i] = std::move(chunk.ticks[i]);
    return true;
}

class JoinerLobby {
  public:
    // `seams`: as Session::join_in_progress takes them (no early pump for a rig on a fake clock).
    JoinerLobby(net::NetHandle net, const std::string& name, std::uint32_t version = 9,
                JoinSeams seams = {})
        : net_(std::move(net)), seams_(seams) {
        net_->send(net::WireMsg::Join{name, version});
    }

    // One frame: drains the handle; the joiner's session once the join state is in.
    std::optional<Session> poll() {
        if (!net_ || failure) return std::nullopt;
        std::vector<net::NetEvent> batch = net_->drain();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            std::optional<Session> s = take(std::move(batch[i]));
            if (failure) return std::nullopt;
            if (!s) continue;
            for (std::size_t j = i + 1; j < batch.size(); ++j) s->handle_net_event(batch[j]);
            return s;
        }
        return std::nullopt;
    }

    std::optional<std::string> failure;
    // The start ticks of the chunks received, in order.
    std::vector<std::uint64_t> chunk_starts;
    std::vector<std::vector<net::PlayerInput>> inputs;
    std::vector<net::NetEvent> kept;
    std::optional<net::WireMsg::JoinState> state;  // a copy of the join state, once in

  private:
    std::optional<Session> take(net::NetEvent e) {
        auto* m = std::get_if<net::NetEvent::Message>(&e.value);
        if (m && m->msg.is<net::WireMsg::Refused>()) {
            failure = m->msg.get_if<net::WireMsg::Refused>()->text;
        } else if (m && m->msg.is<net::WireMsg::InputLog>()) {
            file_chunk(std::move(*m->msg.get_if<net::WireMsg::InputLog>()));
        } else if (m && m->msg.is<net::WireMsg::JoinState>()) {
            net::WireMsg::JoinState& js = *m->msg.get_if<net::WireMsg::JoinState>();
            if (js.current_tick > kJoinTickLimit || js.join_tick > kJoinTickLimit) {
                failure = std::string(kJoinTooLongText);
                return std::nullopt;
            }
            state = js;
            return Session::join_in_progress(std::move(*net_), std::move(js), std::move(inputs),
                                             std::move(kept), seams_);
        } else if (const auto* d = e.get_if<net::NetEvent::PeerDisconnected>()) {
            failure = d->reason;
        } else {
            kept.push_back(std::move(e));
        }
        return std::nullopt;
    }

    void file_chunk(net::WireMsg::InputLog chunk) {
        const std::uint64_t start = chunk.start_tick;
        if (!file_input_chunk(inputs, std::move(chunk))) {
            failure = std::string(kJoinTooLongText);
            return;
        }
        chunk_starts.push_back(start);
    }

    std::optional<net::NetHandle> net_;
    JoinSeams seams_;
};

}  // namespace veltrock::session::testing
