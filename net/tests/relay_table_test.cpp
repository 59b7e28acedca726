// One table of relay cases, run against the in-process star and against the real roles (relay on
// 127.0.0.1): both must route alike.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>

#include "net/net.h"
#include "net/tests/memory_star.h"
#include "net/tests/net_events.h"
#include "p2p/tests/test_support.h"

namespace veltrock::net::test {
namespace {

// Ticks and ping values from here on are the synchronising markers, never a case's.
constexpr std::uint64_t kMarker = 1'000'000;
// Set_rules mutes this guest on the host, so cases sent by it expect no receiver at all, and sync
// has to let another guest speak in its place.
constexpr PeerId kMutedGuest = 3;

// Guest 1 speaks for player 5, guest 2 for 6 and guest 3 for 7. The player ids written out in the
// table follow from this, so changing the offset means changing them too.
PlayerId player_of(PeerId guest) {
    return static_cast<PlayerId>(guest + 4);
}

// A host (peer 0) and guests 1, 2, 3 that each speak for player id + 4; guest 3 is muted.
class Star {
  public:
    virtual ~Star() = default;
    virtual NetHandle& handle(PeerId peer) = 0;
    // Lets traffic move once: a round of the memory star, a few milliseconds of the real roles.
    virtual void step() = 0;
    // How many steps make up `span` of patience.
    virtual int steps_for(std::chrono::milliseconds span) const = 0;

  protected:
    // Both constructors call this last, once the guests are in, so the two stars start the table
    // with the same bindings and the same mute.
    void set_rules(NetHandle& host) {
        for (PeerId g = 1; g <= 3; ++g) host.bind_player(g, player_of(g));
        host.mute(kMutedGuest);
    }
};

class InMemory : public Star {
  public:
    InMemory() {
        handles_[0] = star_.take_handle(0);
        for (PeerId g = 1; g <= 3; ++g) {
            // The ids must come out as 1, 2, 3, because handles_, player_of and the table all use
            // them as fixed numbers.
            EXPECT_EQ(star_.connect_guest(), g);
            handles_[g] = star_.take_handle(g);
        }
        star_.deliver();
        for (NetHandle& h : handles_) h.drain();  // the connection events, as a lobby takes them
        set_rules(handles_[0]);
    }
    NetHandle& handle(PeerId peer) override { return handles_.at(peer); }
    void step() override { star_.deliver(); }
    // Time means nothing here: every wait gets three rounds of delivery, whatever span it asks
    // for.
    int steps_for(std::chrono::milliseconds) const override { return 3; }

  private:
    testing::MemoryStar star_;
    std::array<NetHandle, 4> handles_;
};

class RealRoles : public Star {
  public:
    RealRoles() {
        settings_.endpoint.relays = std::vector<p2p::RelayAddress>{relay_.address()};
        settings_.endpoint.loopback_only = true;
        settings_.endpoint.lan_port_base = p2p::test::test_lan_base();
        handles_[0] = start_net(NetMode::host(), settings_);
        EventLog host_log(handles_[0]);
        EXPECT_TRUE(
            host_log.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
        // EXPECT does not leave the constructor, so if no code came, at() throws instead of
        // reading past an empty vector.
        const std::string code = host_log.all<NetEvent::HostCode>().at(0).code;
        for (PeerId g = 1; g <= 3; ++g) {
            handles_[g] = join_net(code, settings_);
            EventLog guest_log(handles_[g]);
            EXPECT_TRUE(guest_log.wait_for(
                [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
            handles_[g].send(WireMsg::Join{"g" + std::to_string(g), 9});
            // Joined one after another, so the host counts them 1, 2, 3.
            EXPECT_TRUE(host_log.wait_for([g](const NetEvent& e) {
                // The sender must be g: this ties handles_[g] to the id the host gave that guest,
                // on which the bindings and the expected receivers rest.
                auto* m = e.get_if<NetEvent::Message>();
                return m && m->from == g && m->msg.is<WireMsg::Join>();
            }));
        }
        set_rules(handles_[0]);
    }
    NetHandle& handle(PeerId peer) override { return handles_.at(peer); }
    void step() override { std::this_thread::sleep_for(5ms); }
    // 200ms gives 40 steps and 20s gives 4000. A span under 5ms gives none, and wait then looks
    // just once.
    int steps_for(std::chrono::milliseconds span) const override {
        return static_cast<int>(span / 5ms);
    }

  private:
    // Declared before the handles, so it is destroyed after them and the relay outlasts the roles'
    // handles.
    p2p::test::TestRelay relay_;
    NetSettings settings_;
    std::array<NetHandle, 4> handles_;
};

// Names the call the sender makes, not who hears it: a guest's ToAll pong ends at the host's game,
// and only reaches says so.
enum class Send : std::uint8_t { ToAll, ToOne, Datagram };

struct RelayCase {
    std::string name;
    PeerId from = 0;
    Send how = Send::ToAll;
    PeerId to = 0;  // for Send::ToOne
    WireMsg msg;
    // Whose game receives it, once (datagrams: at least once).
    std::vector<PeerId> reaches;
};

TickInput forward(std::int8_t f) {
    TickInput in;
    in.forward = f;
    return in;
}

// Ticks and ping values must stay below kMarker, or check would drop them as markers. A datagram
// that reaches someone must differ from every earlier message, since the search for it covers the
// whole log. The player id decides many cases: guest 2's hash for player 6 goes to all others,
// while its hash for player 5, who is guest 1's, reaches nobody. The last case uses guest 1's own
// player 5, so the wrong player cannot be what stops it.
std::vector<RelayCase> relay_cases() {
    return {
        {"host to all", 0, Send::ToAll, 0, WireMsg::Ping{1}, {1, 2, 3}},
        {"host to one guest", 0, Send::ToOne, 2, WireMsg::Lobby{{"a", "b"}, 2, {0, 5}}, {2}},
        {"host to a guest not there", 0, Send::ToOne, 9, WireMsg::Lobby{{"x"}, 9, {}}, {}},
        {"host's own input to all", 0, Send::ToAll, 0, WireMsg::Input{3, 0, forward(1)}, {1, 2, 3}},
        {"guest's pong to the host's game only", 1, Send::ToAll, 0, WireMsg::Pong{7}, {0}},
        {"guest's input to all others",
         1,
         Send::ToAll,
         0,
         WireMsg::Input{5, 5, forward(1)},
         {0, 2, 3}},
        {"guest's hash to all others", 2, Send::ToAll, 0, WireMsg::StateHash{60, 6, 42}, {0, 1, 3}},
        {"input for another player", 1, Send::ToAll, 0, WireMsg::Input{6, 6, forward(-1)}, {}},
        {"hash for another player", 2, Send::ToAll, 0, WireMsg::StateHash{60, 5, 1}, {}},
        {"player event to the host's game only",
         1,
         Send::ToAll,
         0,
         WireMsg::PlayerEvent{5, "x", 10, PlayerEventKind::Joined},
         {0}},
        {"a host-only kind from a guest, unchanged",
         2,
         Send::ToAll,
         0,
         WireMsg::Lobby{{"g"}, std::nullopt, {}},
         {0}},
        {"a guest's target is always the host", 2, Send::ToOne, 3, WireMsg::Ping{9}, {0}},
        {"muted guest's input", kMutedGuest, Send::ToAll, 0, WireMsg::Input{1, 7, {}}, {}},
        {"muted guest's pong", kMutedGuest, Send::ToAll, 0, WireMsg::Pong{3}, {}},
        {"host's batch datagram",
         0,
         Send::Datagram,
         0,
         WireMsg::InputBatch{0, 500, {forward(1), forward(0)}},
         {1, 2, 3}},
        {"guest's batch datagram",
         1,
         Send::Datagram,
         0,
         WireMsg::InputBatch{5, 40, {forward(1)}},
         {0, 2, 3}},
        {"forged batch datagram", 2, Send::Datagram, 0, WireMsg::InputBatch{5, 41, {}}, {}},
        {"muted guest's batch datagram",
         kMutedGuest,
         Send::Datagram,
         0,
         WireMsg::InputBatch{7, 42, {}},
         {}},
        {"host's datagram of another kind", 0, Send::Datagram, 0, WireMsg::Ping{3}, {}},
        {"guest's datagram of another kind", 1, Send::Datagram, 0, WireMsg::Input{8, 5, {}}, {}},
    };
}

// Markers reach other games than the one waited on, as a guest's input is relayed to the other
// guests too, so check filters every log with this. An event that is no message, such as a
// disconnect, is not a marker and makes the case fail.
bool is_marker(const NetEvent& e) {
    auto* m = e.get_if<NetEvent::Message>();
    if (!m) return false;
    if (auto* in = m->msg.get_if<WireMsg::Input>()) return in->tick >= kMarker;
    if (auto* p = m->msg.get_if<WireMsg::Ping>()) return p->ms >= kMarker;
    return false;
}

// Runs the table on one star and checks what every peer's game heard of each case.
class TableRun {
  public:
    explicit TableRun(Star& star) : star_(star) {}

    void run(const RelayCase& c, std::uint64_t index) {
        SCOPED_TRACE(c.name);
        // The log lengths are taken before sending, so check looks only at what arrived since.
        std::array<std::size_t, 4> start{};
        for (PeerId p = 0; p < 4; ++p) start[p] = heard(p).size();
        send(c);
        // With no receivers there is nothing to wait for, so a datagram that must reach nobody is
        // sent just once.
        if (c.how == Send::Datagram && !c.reaches.empty()) resend_until_heard(c);
        // The index makes the marker unique to the case: a late marker of an earlier one cannot
        // end this wait.
        sync(c.from, kMarker + index);
        for (PeerId p = 0; p < 4; ++p) check(c, p, start[p]);
    }

  private:
    // Draining takes the events out of the handle, so they are kept here for the whole run. The
    // log only grows, which keeps the start positions valid.
    const std::vector<NetEvent>& heard(PeerId p) {
        for (NetEvent& e : star_.handle(p).drain()) logs_[p].push_back(std::move(e));
        return logs_[p];
    }

    // Steps before it first looks, and looks once more after the last step, so a span worth no
    // steps still gets one answer.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds span) {
        for (int i = star_.steps_for(span); i > 0; --i) {
            star_.step();
            if (done()) return true;
        }
        return done();
    }

    // Searches everything heard since the run began, not just this case. The predicate must not
    // call heard for the same peer, as an append could invalidate the loop's iterators.
    bool has(PeerId p, const std::function<bool(const NetEvent::Message&)>& pred) {
        for (const NetEvent& e : heard(p)) {
            if (auto* m = e.get_if<NetEvent::Message>(); m && pred(*m)) return true;
        }
        return false;
    }

    void send(const RelayCase& c) {
        NetHandle& h = star_.handle(c.from);
        switch (c.how) {
            case Send::ToAll:
                h.send(c.msg);
                break;
            case Send::ToOne:
                h.send_to(c.to, c.msg);
                break;
            case Send::Datagram:
                NetHandle::send_unreliable(h.commands(), c.msg);
                break;
        }
    }

    // Datagrams may be lost on the real network: a few sends make the case independent of that.
    void resend_until_heard(const RelayCase& c) {
        auto all_heard = [&] {
            for (PeerId p : c.reaches) {
                if (!has(p, [&](const auto& m) { return m.msg == c.msg; })) return false;
            }
            return true;
        };
        // At most 20 resends, about 4 seconds on the real roles. Giving up is no failure here:
        // check then reports the receiver that heard nothing.
        for (int attempt = 0; attempt < 20 && !wait(all_heard, 200ms); ++attempt) send(c);
    }

    // Once a sender's later input and then the host's later ping have reached every game, all that
    // the case's reliable message caused has arrived too.
    void sync(PeerId from, std::uint64_t marker) {
        if (from != 0) {
            // The muted guest's input would never show up in the host's game, so guest 1 sends the
            // marker for it.
            const PeerId speaker = from == kMutedGuest ? 1 : from;
            // The input must name the speaker's own player, or the host would not pass it on. For
            // case 6, sent by guest 2, it is tick 1000006 for player 6.
            star_.handle(speaker).send(WireMsg::Input{marker, player_of(speaker), {}});
            ASSERT_TRUE(wait(
                [&] {
                    return has(0, [&](const auto& m) {
                        auto* in = m.msg.template get_if<WireMsg::Input>();
                        return in && in->tick == marker;
                    });
                },
                20s));
        }
        // Sent only after the host's game has the guest's marker; sent earlier, it could overtake
        // what the host still had to relay.
        star_.handle(0).send(WireMsg::Ping{marker});
        auto pinged = [&](PeerId g) {
            return has(g, [&](const auto& m) { return m.msg == WireMsg(WireMsg::Ping{marker}); });
        };
        ASSERT_TRUE(wait([&] { return pinged(1) && pinged(2) && pinged(3); }, 20s));
    }

    // A reliable message must arrive exactly once, and a peer outside reaches, the sender
    // included, must hear nothing. A datagram may arrive several times because of the resends, but
    // each copy must match.
    void check(const RelayCase& c, PeerId p, std::size_t start) {
        SCOPED_TRACE("receiver " + std::to_string(p));
        std::vector<NetEvent> got;
        const auto& log = heard(p);
        for (std::size_t i = start; i < log.size(); ++i) {
            if (!is_marker(log[i])) got.push_back(log[i]);
        }
        const bool reached = std::find(c.reaches.begin(), c.reaches.end(), p) != c.reaches.end();
        // Guests see the host as the sender of everything. Guest 1's relayed input is from 1 in
        // the host's game, but from 0 in the games of guests 2 and 3.
        const NetEvent expected = NetEvent::Message{c.msg, p == 0 ? c.from : PeerId{0}};
        if (c.how != Send::Datagram || !reached) {
            EXPECT_EQ(got, reached ? std::vector<NetEvent>{expected} : std::vector<NetEvent>{});
            return;
        }
        EXPECT_FALSE(got.empty());
        for (const NetEvent& e : got) EXPECT_EQ(e, expected);
    }

    Star& star_;
    std::array<std::vector<NetEvent>, 4> logs_;
};

// All cases share one star and one set of logs, so each starts from what the earlier ones left
// behind.
void run_table(Star& star) {
    TableRun table(star);
    std::uint64_t index = 0;
    for (const RelayCase& c : relay_cases()) table.run(c, index++);
}

TEST(RelayTable, MemoryStar) {
    InMemory star;
    run_table(star);
}

TEST(RelayTable, RealRoles) {
    RealRoles star;
    run_table(star);
}

}  // namespace
}  // namespace veltrock::net::test
