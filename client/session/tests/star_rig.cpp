#include "client/session/tests/star_rig.h"

#include <algorithm>
#include <utility>

namespace veltrock::session::testing {

namespace {

void hand_over_hash(Session& s, const net::WireMsg::StateHash& h) {
    if (const auto own = s.own_hashes.find(h.tick); own != s.own_hashes.end()) {
        s.check_hash(h.tick, own->second, h.player, h.hash);
        return;
    }
    if (h.tick <= s.current_tick() || s.beyond_remote_horizon(h.tick)) return;
    auto& kept = s.remote_hashes[h.tick];
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const auto& entry) { return entry.first == h.player; });
    if (!seen) kept.emplace_back(h.player, h.hash);
}

void hand_over_batch(Session& s, const net::WireMsg::InputBatch& b) {
    const std::uint64_t n = b.inputs.size();
    if (n == 0 || b.player == s.local_player || b.last_tick < n - 1) return;
    for (std::uint64_t i = 0; i < n; ++i)
        s.insert_input(b.last_tick - n + 1 + i, b.player, b.inputs[i]);
}

}  // namespace

void hand_over(Session& s, const net::NetEvent& event) {
    const auto* m = event.get_if<net::NetEvent::Message>();
    if (!m) return;
    if (const auto* in = m->msg.get_if<net::WireMsg::Input>()) {
        s.insert_input(in->tick, in->player, in->input);
    } else if (const auto* b = m->msg.get_if<net::WireMsg::InputBatch>()) {
        hand_over_batch(s, *b);
    } else if (const auto* h = m->msg.get_if<net::WireMsg::StateHash>()) {
        hand_over_hash(s, *h);
    }
}

StarRig::StarRig(std::vector<std::string> names, std::uint64_t delay,
                 const sim::testing::Script& script, std::uint64_t ticks) {
    std::vector<net::PeerId> guests;
    for (std::size_t i = 1; i < names.size(); ++i) guests.push_back(star_.connect_guest());
    for (std::size_t player = 0; player < names.size(); ++player) {
        const net::PeerId peer = player == 0 ? 0 : guests[player - 1];
        const auto id = static_cast<std::uint8_t>(player);
        Session s = Session::create(star_.take_handle(peer), id, names, delay,
                                    id == 0 ? guests : std::vector<net::PeerId>{});
        std::map<std::uint64_t, TickInput> table;
        for (std::uint64_t t = delay; t < ticks + delay; ++t) table[t] = script.input(id, t);
        s.replay = std::move(table);
        sessions_.push_back(std::move(s));
    }
    controls_.resize(sessions_.size());
}

void StarRig::round(unsigned max_steps) {
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        Session& s = sessions_[i];
        if (s.net) {
            for (const net::NetEvent& e : s.net->drain()) hand_over(s, e);
        }
        s.record_local_input(s.current_tick() + s.input_delay, controls_[i]);
        for (unsigned n = 0; n < max_steps && s.step(); ++n) {
            if (after_step) after_step(static_cast<std::uint8_t>(i), s);
        }
    }
    star_.deliver();
}

bool StarRig::run_until(std::uint64_t tick, unsigned max_rounds) {
    for (unsigned r = 0; r < max_rounds; ++r) {
        const bool done = std::all_of(sessions_.begin(), sessions_.end(),
                                      [&](const Session& s) { return s.current_tick() >= tick; });
        if (done) return true;
        round();
    }
    return false;
}

}  // namespace veltrock::session::testing
