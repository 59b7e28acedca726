// Host and guests over the real endpoint on 127.0.0.1, with a relay started by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "net/frame.h"
#include "net/friend_code.h"
#include "net/net.h"
#include "net/p2p_io.h"
#include "net/tests/net_events.h"
#include "p2p/tests/test_support.h"

namespace veltrock::net::test {
namespace {

using p2p::test::IoPool;
using p2p::test::TestRelay;

// A handle with the log of what it has received.
struct Peer {
    explicit Peer(NetHandle handle) : h(std::move(handle)), log(h) {}
    NetHandle h;
    EventLog log;

    // Messages of kind T received so far, in order.
    template <typename T>
    std::vector<std::pair<T, PeerId>> messages() {
        log.poll();
        std::vector<std::pair<T, PeerId>> out;
        for (const auto& m : log.all<NetEvent::Message>()) {
            if (auto* v = m.msg.get_if<T>()) out.emplace_back(*v, m.from);
        }
        return out;
    }
    template <typename T>
    bool wait_message(const std::function<bool(const T&, PeerId)>& pred,
                      std::chrono::milliseconds limit = 20s) {
        return log.wait_for(
            [&](const NetEvent& e) {
                auto* m = e.get_if<NetEvent::Message>();
                auto* v = m ? m->msg.get_if<T>() : nullptr;
                return v && pred(*v, m->from);
            },
            limit);
    }
    bool wait_disconnect(const std::string& reason, PeerId peer,
                         std::chrono::milliseconds limit = 20s) {
        return log.wait_for(
            [&](const NetEvent& e) {
                return e == NetEvent(NetEvent::PeerDisconnected{reason, peer});
            },
            limit);
    }
};

TickInput input_with(std::int8_t forward) {
    TickInput in;
    in.forward = forward;
    return in;
}

class NetRoles : public ::testing::Test {
  protected:
    NetRoles() {
        settings.endpoint.relays = std::vector<p2p::RelayAddress>{relay.address()};
        settings.endpoint.loopback_only = true;
        settings.endpoint.lan_port_base = p2p::test::test_lan_base();
    }

    void start_host(NetSettings s) {
        host = std::make_unique<Peer>(start_net(NetMode::host(), std::move(s)));
        ASSERT_TRUE(
            host->log.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
        code = host->log.all<NetEvent::HostCode>().front().code;
        ASSERT_EQ(code.size(), 52u);
    }
    void start_host() { start_host(settings); }

    // Connects a guest, sends its Join, and returns the peer id the host gave it.
    PeerId join(std::unique_ptr<Peer>& guest, const std::string& name) {
        return join(guest, name, settings);
    }
    PeerId join(std::unique_ptr<Peer>& guest, const std::string& name, NetSettings s) {
        guest = std::make_unique<Peer>(join_net(" " + code + "\n", std::move(s)));
        EXPECT_TRUE(guest->log.wait_for(
            [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
        guest->h.send(WireMsg::Join{name, 9});
        PeerId peer = 0;
        EXPECT_TRUE(host->wait_message<WireMsg::Join>([&](const WireMsg::Join& j, PeerId from) {
            if (j.name != name) return false;
            peer = from;
            return true;
        }));
        // Announced before its first message.
        auto connected = host->log.all<NetEvent::PeerConnected>();
        EXPECT_NE(std::find(connected.begin(), connected.end(), NetEvent::PeerConnected{peer}),
                  connected.end());
        return peer;
    }

    // Hosts, joins `guest`, and from then holds back the completion of each of the host's stream
    // writes `delay_ms` after its data went out; the guest has read the first, a Ping.
    void join_behind_held_writes(std::unique_ptr<Peer>& guest, int delay_ms) {
        NetSettings slow = settings;
        slow.endpoint.test = std::make_shared<p2p::TestSwitches>();
        start_host(slow);
        ASSERT_EQ(join(guest, "behind"), 1);
        slow.endpoint.test->write_done_delay_ms = delay_ms;
        host->h.send(WireMsg::Ping{0});
        ASSERT_TRUE(guest->wait_message<WireMsg::Ping>([](const auto&, PeerId) { return true; }));
    }

    // Waits for the raw guest's Join; `peer` is the id the host gave it.
    bool wait_raw_join(PeerId& peer) {
        return host->wait_message<WireMsg::Join>([&](const WireMsg::Join& j, PeerId from) {
            peer = from;
            return j.name == "raw";
        });
    }

    TestRelay relay;
    NetSettings settings;
    std::unique_ptr<Peer> host;
    std::string code;
};

TEST_F(NetRoles, CommandsReachEveryGuestInOrderAndGuestsHearEachOthersInputsOnly) {
    start_host();
    std::unique_ptr<Peer> g[3];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(join(g[i], "guest" + std::to_string(i)), i + 1);
        host->h.bind_player(static_cast<PeerId>(i + 1), static_cast<PlayerId>(i + 5));
    }

    for (std::uint64_t n = 0; n < 30; ++n) host->h.send(WireMsg::Ping{n});
    host->h.send_to(2, WireMsg::Lobby{{"a", "b"}, 2, {0, 5}});
    host->h.send_to(9, WireMsg::Lobby{{"nobody"}, 9, {}});  // no such guest: nothing happens
    host->h.send(WireMsg::Ping{999});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(g[i]->wait_message<WireMsg::Ping>(
            [](const WireMsg::Ping& p, PeerId) { return p.ms == 999; }));
        auto pings = g[i]->messages<WireMsg::Ping>();
        ASSERT_EQ(pings.size(), 31u);
        for (std::uint64_t n = 0; n < 30; ++n) EXPECT_EQ(pings[n].first.ms, n);
        for (const auto& [p, from] : pings) EXPECT_EQ(from, 0);
        EXPECT_EQ(g[i]->messages<WireMsg::Lobby>().size(), i == 1 ? 1u : 0u);
    }

    // Guest 1 speaks for player 5: its inputs and hashes go to all, its other messages to the
    // host's game only, and an input for another player to nobody.
    g[0]->h.send(WireMsg::Pong{777});
    g[0]->h.send(WireMsg::Input{5, 5, input_with(1)});
    g[0]->h.send(WireMsg::StateHash{60, 5, 42});
    g[0]->h.send(WireMsg::Input{6, 6, input_with(-1)});
    g[0]->h.send(WireMsg::Input{7, 5, input_with(0)});
    for (Peer* p : {host.get(), g[1].get(), g[2].get()}) {
        ASSERT_TRUE(p->wait_message<WireMsg::Input>(
            [](const WireMsg::Input& in, PeerId) { return in.tick == 7; }));
        auto inputs = p->messages<WireMsg::Input>();
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_EQ(inputs[0].first, (WireMsg::Input{5, 5, input_with(1)}));
        EXPECT_EQ(inputs[1].first.tick, 7u);
        auto hashes = p->messages<WireMsg::StateHash>();
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(hashes[0].first, (WireMsg::StateHash{60, 5, 42}));
        const PeerId expect_from = p == host.get() ? 1 : 0;
        EXPECT_EQ(inputs[0].second, expect_from);
        EXPECT_EQ(hashes[0].second, expect_from);
    }
    EXPECT_EQ(host->messages<WireMsg::Pong>().size(), 1u);
    EXPECT_TRUE(g[1]->messages<WireMsg::Pong>().empty());
    EXPECT_TRUE(g[2]->messages<WireMsg::Pong>().empty());
    EXPECT_TRUE(g[0]->messages<WireMsg::Input>().empty());
    // Other guests' messages reach the host's game, never a guest's own.
    EXPECT_EQ(host->messages<WireMsg::Join>().size(), 3u);
    EXPECT_TRUE(g[1]->messages<WireMsg::Join>().empty());
}

TEST_F(NetRoles, DatagramsGoOnlyWhereTheyFit) {
    start_host();
    NetSettings small = settings;
    small.endpoint.max_datagram_frame = 103;  // 100 bytes of payload
    NetSettings none = settings;
    none.endpoint.datagrams = false;
    std::unique_ptr<Peer> g[3];
    ASSERT_EQ(join(g[0], "big"), 1);
    ASSERT_EQ(join(g[1], "small", small), 2);
    ASSERT_EQ(join(g[2], "none", none), 3);
    host->h.bind_player(1, 1);

    // About 170 bytes: fits guest 1's limit but not guest 2's.
    TickInput wide;
    wide.yaw = 65535;
    wide.pitch = -30000;
    wide.buttons = 0xfff;
    const WireMsg big = WireMsg::InputBatch{0, 500, std::vector<TickInput>(12, wide)};
    ASSERT_GT(encode_wire_msg(big).size(), 100u);
    const WireMsg tiny = WireMsg::InputBatch{0, 501, {}};
    // Datagrams may be lost; a few sends make the test independent of that.
    for (int attempt = 0; attempt < 20; ++attempt) {
        NetHandle::send_unreliable(host->h.commands(), big);
        NetHandle::send_unreliable(host->h.commands(), tiny);
        if (g[0]->wait_message<WireMsg::InputBatch>(
                [](const auto& b, PeerId) { return b.last_tick == 500; }, 200ms) &&
            g[1]->wait_message<WireMsg::InputBatch>(
                [](const auto& b, PeerId) { return b.last_tick == 501; }, 200ms))
            break;
    }
    host->h.send(WireMsg::Ping{1});
    for (auto& g_i : g) {
        ASSERT_TRUE(g_i->wait_message<WireMsg::Ping>([](const auto&, PeerId) { return true; }));
    }
    EXPECT_FALSE(g[0]->messages<WireMsg::InputBatch>().empty());
    for (const auto& [b, from] : g[1]->messages<WireMsg::InputBatch>())
        EXPECT_EQ(b.last_tick, 501u);
    EXPECT_FALSE(g[1]->messages<WireMsg::InputBatch>().empty());
    EXPECT_TRUE(g[2]->messages<WireMsg::InputBatch>().empty());

    // Guest 1's own batch: to the host's game and relayed where it fits; a forged one nowhere.
    const WireMsg own = WireMsg::InputBatch{1, 700, std::vector<TickInput>(12, wide)};
    const WireMsg forged = WireMsg::InputBatch{2, 800, {}};
    for (int attempt = 0; attempt < 20; ++attempt) {
        NetHandle::send_unreliable(g[0]->h.commands(), forged);
        NetHandle::send_unreliable(g[0]->h.commands(), own);
        if (host->wait_message<WireMsg::InputBatch>(
                [](const auto& b, PeerId from) { return b.last_tick == 700 && from == 1; }, 200ms))
            break;
    }
    // Too big for any datagram: dropped, and never sent on the stream instead.
    NetHandle::send_unreliable(g[0]->h.commands(),
                               WireMsg::InputBatch{1, 900, std::vector<TickInput>(400)});
    g[0]->h.send(WireMsg::Ping{2});
    ASSERT_TRUE(host->wait_message<WireMsg::Ping>([](const auto& p, PeerId) { return p.ms == 2; }));
    for (const auto& [b, from] : host->messages<WireMsg::InputBatch>()) {
        EXPECT_EQ(b.last_tick, 700u);
        EXPECT_EQ(from, 1);
    }
    EXPECT_FALSE(host->messages<WireMsg::InputBatch>().empty());
    EXPECT_TRUE(g[0]->wait_message<WireMsg::InputBatch>(
                    [](const auto& b, PeerId) { return b.last_tick == 700; }, 200ms) == false);
    // Guest 2 takes 100 bytes at most, guest 3 no datagrams at all.
    host->h.send(WireMsg::Ping{3});
    ASSERT_TRUE(g[1]->wait_message<WireMsg::Ping>([](const auto& p, PeerId) { return p.ms == 3; }));
    for (const auto& [b, from] : g[1]->messages<WireMsg::InputBatch>())
        EXPECT_NE(b.last_tick, 700u);
    EXPECT_TRUE(g[2]->messages<WireMsg::InputBatch>().empty());
}

TEST_F(NetRoles, PeerIdsCountOnAfterAGuestLeaves) {
    start_host();
    std::unique_ptr<Peer> g[4];
    EXPECT_EQ(join(g[0], "a"), 1);
    EXPECT_EQ(join(g[1], "b"), 2);
    EXPECT_EQ(join(g[2], "c"), 3);
    g[0]->h.release();
    EXPECT_TRUE(host->wait_disconnect("left the game", 1));
    EXPECT_EQ(join(g[3], "d"), 4);
    for (const auto& c : host->log.all<NetEvent::PeerConnected>()) EXPECT_NE(c.peer, 0);
    // The guests still there are served as before.
    host->h.send(WireMsg::Ping{5});
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(
            g[i]->wait_message<WireMsg::Ping>([](const auto& p, PeerId) { return p.ms == 5; }));
    }
}

// A bare endpoint that speaks to the host without a network role.
// The messages of every frame on a stream until it ends or its connection goes.
std::vector<WireMsg> frames_to_end(IoPool& pool, p2p::Stream stream) {
    std::vector<WireMsg> all;
    P2pRecvStream rx(std::move(stream));
    for (;;) {
        try {
            all.push_back(p2p::test::run(pool.io, read_frame(rx)));
        } catch (const std::exception&) {
            return all;
        }
    }
}

class RawGuest {
  public:
    RawGuest(IoPool& pool, const NetSettings& settings, const std::string& code) : pool_(pool) {
        p2p::EndpointConfig config = settings.endpoint;
        endpoint = p2p::test::run(pool.io, p2p::Endpoint::bind(config));
        conn =
            p2p::test::run(pool.io, endpoint.connect(*parse_friend_code(code), std::string(kAlpn)));
    }
    void open_and_join() {
        stream = p2p::test::run(pool_.io, conn.open_bi());
        P2pSendStream tx(stream);
        p2p::test::run(pool_.io, write_frame(tx, WireMsg::Join{"raw", 9}));
    }
    void write(std::vector<std::uint8_t> bytes) {
        p2p::test::run(pool_.io, stream.write_all(bytes));
    }
    // Everything until the host ends the stream.
    std::vector<std::uint8_t> read_to_end() {
        std::vector<std::uint8_t> all;
        for (;;) {
            std::vector<std::uint8_t> one(1);
            if (p2p::test::run(pool_.io, stream.read_exact(one)) != p2p::ReadStatus::Complete)
                break;
            all.push_back(one[0]);
        }
        return all;
    }
    // The messages of every frame until the stream ends or the connection goes.
    std::vector<WireMsg> read_frames_to_end() { return frames_to_end(pool_, stream); }
    p2p::Endpoint endpoint;
    p2p::Connection conn;
    p2p::Stream stream;

  private:
    IoPool& pool_;
};

TEST_F(NetRoles, TwelfthGuestGetsTheRefusalFrameAndTheGameHearsNothing) {
    start_host();
    std::vector<std::unique_ptr<Peer>> guests(11);
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(join(guests[i], "g" + std::to_string(i)), i + 1);
        // The game accepts each Join: the guest takes a player's place.
        host->h.bind_player(static_cast<PeerId>(i + 1), static_cast<PlayerId>(i + 1));
    }
    host->log.settle(100ms);
    const std::size_t events_before = host->log.events.size();

    IoPool pool;
    RawGuest raw(pool, settings, code);
    raw.open_and_join();
    std::vector<std::uint8_t> expected = {0x14, 0x00, 0x00, 0x00, 0x02, 0x12};
    for (char c : std::string("That game is full."))
        expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(raw.read_to_end(), expected);

    // A guest with a role of its own sees the refusal and then the end of the stream.
    auto refused = std::make_unique<Peer>(join_net(code, settings));
    ASSERT_TRUE(refused->log.wait_for(
        [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
    refused->h.send(WireMsg::Join{"late", 9});
    EXPECT_TRUE(refused->wait_message<WireMsg::Refused>(
        [](const auto& r, PeerId from) { return r.text == "That game is full." && from == 0; }));
    EXPECT_TRUE(refused->wait_disconnect("Lost the connection to the host.", 0));
    host->log.settle(200ms);
    EXPECT_EQ(host->log.events.size(), events_before);

    // Once a place is free the next guest is admitted, with the next id of the counter.
    guests[4]->h.release();
    ASSERT_TRUE(host->wait_disconnect("left the game", 5));
    std::unique_ptr<Peer> next;
    EXPECT_EQ(join(next, "next"), 12);
}

TEST_F(NetRoles, ReasonsForTheEndOfAGuest) {
    start_host();
    std::unique_ptr<Peer> kept, closed;
    ASSERT_EQ(join(kept, "kept"), 1);
    ASSERT_EQ(join(closed, "closed"), 2);

    // The host's game closes one guest.
    host->h.send_to(2, WireMsg::Closing{});
    EXPECT_TRUE(host->wait_disconnect("host closed the game", 2));
    EXPECT_TRUE(closed->wait_disconnect("The host closed the game.", 0));
    EXPECT_TRUE(closed->messages<WireMsg::Closing>().empty());

    // A frame longer than any allowed loses the connection.
    IoPool pool;
    RawGuest raw(pool, settings, code);
    raw.open_and_join();
    ASSERT_TRUE(
        host->wait_message<WireMsg::Join>([](const auto& j, PeerId) { return j.name == "raw"; }));
    raw.write({0x01, 0x00, 0x10, 0x00});
    EXPECT_TRUE(host->wait_disconnect("lost connection", 3));

    // A guest whose endpoint vanishes is noticed once the connection times out.
    NetSettings vanishing = settings;
    vanishing.endpoint.test = std::make_shared<p2p::TestSwitches>();
    std::unique_ptr<Peer> gone;
    ASSERT_EQ(join(gone, "gone", vanishing), 4);
    vanishing.endpoint.test->drop_all = true;
    EXPECT_TRUE(host->wait_disconnect("lost connection", 4, 30s));

    // The host leaves: every guest still there hears it.
    host->h.release();
    EXPECT_TRUE(kept->wait_disconnect("The host closed the game.", 0));
    EXPECT_TRUE(kept->log.all<NetEvent::Failed>().empty());
}

// The closed guest may drop its connection before the host's writer hears that its Closing went
// out (a loaded machine holds that completion back); the reason is still the host's.
TEST_F(NetRoles, GuestClosedByTheHostIsReportedSoWhenItsEndIsHeardBeforeTheWriteCompletes) {
    NetSettings slow = settings;
    slow.endpoint.test = std::make_shared<p2p::TestSwitches>();
    start_host(slow);
    std::unique_ptr<Peer> kept, closed;
    ASSERT_EQ(join(kept, "kept"), 1);
    ASSERT_EQ(join(closed, "closed"), 2);

    slow.endpoint.test->write_done_delay_ms = 500;
    host->h.send_to(2, WireMsg::Closing{});
    EXPECT_TRUE(closed->wait_disconnect("The host closed the game.", 0));
    ASSERT_TRUE(
        host->log.wait_for([](const NetEvent& e) { return e.is<NetEvent::PeerDisconnected>(); }));
    host->log.settle(100ms);
    const auto ends = host->log.all<NetEvent::PeerDisconnected>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].reason, "host closed the game");
    EXPECT_EQ(ends[0].peer, 2);

    // The other guest is still served.
    host->h.send_to(1, WireMsg::Ping{7});
    EXPECT_TRUE(kept->wait_message<WireMsg::Ping>(
        [](const WireMsg::Ping& p, PeerId from) { return p.ms == 7 && from == 0; }));
}

// Sends pings from `guest` until it hears the end of its connection (true) or `limit` passes.
bool talk_until_disconnected(Peer& guest, std::chrono::milliseconds limit = 20s) {
    std::uint64_t n = 0;
    return veltrock::testing::eventually(
        [&] {
            guest.h.send(WireMsg::Ping{n++});
            guest.log.poll();
            return !guest.log.all<NetEvent::PeerDisconnected>().empty();
        },
        limit);
}

// The host leaves with a frame's write held ahead of its Closing, so the game has let go of its
// events before the Closing is written, while the guest goes on talking: what the guest says then
// must not end its service before it has been told why.
TEST_F(NetRoles, AGuestStillTalkingWhenTheHostLeavesHearsWhy) {
    std::unique_ptr<Peer> guest;
    ASSERT_NO_FATAL_FAILURE(join_behind_held_writes(guest, 400));
    std::thread leaving([&] { host->h.release(); });
    const bool ended = talk_until_disconnected(*guest);
    leaving.join();
    ASSERT_TRUE(ended);
    const auto ends = guest->log.all<NetEvent::PeerDisconnected>();
    EXPECT_EQ(ends.front().reason, "The host closed the game.");
    EXPECT_EQ(guest->messages<WireMsg::Ping>().size(), 1u);
}

// Frames queued behind a held write leave together with the host's Closing once it completes,
// not one held write each, which would keep the Closing back past the host's teardown.
TEST_F(NetRoles, FramesQueuedAheadOfTheHostsClosingLeaveWithIt) {
    std::unique_ptr<Peer> guest;
    ASSERT_NO_FATAL_FAILURE(join_behind_held_writes(guest, 300));
    for (std::uint64_t n = 1; n <= 10; ++n) host->h.send(WireMsg::Ping{n});
    host->h.release();
    EXPECT_TRUE(guest->wait_disconnect("The host closed the game.", 0));
    EXPECT_EQ(guest->messages<WireMsg::Ping>().size(), 11u);
}

// A guest behind on its reads still gets the host's Closing, last: the host keeps the connection
// until the guest has read it and closed, although the Closing waited behind megabytes of earlier
// frames for the guest's window.
TEST_F(NetRoles, AGuestBehindOnItsReadsStillReadsTheClosingLast) {
    start_host();
    IoPool pool;
    // A narrow window, so that what the host holds unsent and what the guest may be sent together
    // are far less than the frames ahead of the Closing.
    NetSettings narrow = settings;
    narrow.endpoint.stream_window = 256u << 10;
    RawGuest raw(pool, narrow, code);
    raw.open_and_join();
    PeerId peer = 0;
    ASSERT_TRUE(wait_raw_join(peer));
    // More than the guest's window and the host's send buffer (2 MB) together: the window is full
    // and most of it still waits to be sent when the Closing is queued behind it.
    WireMsg::InputLog log;
    log.ticks.assign(30000, std::vector<PlayerInput>{PlayerInput{1, input_with(1)}});
    const std::size_t frame = encode_frame(WireMsg{log}).size();
    ASSERT_LT(frame, MAX_FRAME_LEN);
    const int frames = static_cast<int>((3u << 20) / frame) + 1;
    for (int i = 0; i < frames; ++i) host->h.send_to(peer, WireMsg{log});
    host->h.send_to(peer, WireMsg::Closing{});

    const std::vector<WireMsg> read = raw.read_frames_to_end();
    ASSERT_EQ(read.size(), static_cast<std::size_t>(frames) + 1u);
    EXPECT_TRUE(read.back().is<WireMsg::Closing>());
    EXPECT_TRUE(host->wait_disconnect("host closed the game", peer));
}

TEST_F(NetRoles, MutedGuestIsNeitherRelayedNorHeardButStillServed) {
    start_host();
    std::unique_ptr<Peer> g[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(join(g[i], "m" + std::to_string(i)), i + 1);
        host->h.bind_player(static_cast<PeerId>(i + 1), static_cast<PlayerId>(i + 1));
    }
    host->h.mute(2);
    host->h.mute(2);
    g[1]->h.send(WireMsg::Input{1, 2, {}});
    g[1]->h.send(WireMsg::Pong{2});
    NetHandle::send_unreliable(g[1]->h.commands(), WireMsg::InputBatch{2, 1, {}});
    // Guest 1 speaks after guest 2: once its input is through, guest 2's would have been too.
    g[0]->h.send(WireMsg::Input{1, 1, {}});
    for (Peer* p : {host.get(), g[2].get()}) {
        ASSERT_TRUE(
            p->wait_message<WireMsg::Input>([](const auto& in, PeerId) { return in.player == 1; }));
    }
    host->log.settle(300ms);
    for (Peer* p : {host.get(), g[2].get()}) {
        for (const auto& [in, from] : p->messages<WireMsg::Input>()) EXPECT_EQ(in.player, 1);
        EXPECT_TRUE(p->messages<WireMsg::Pong>().empty());
        EXPECT_TRUE(p->messages<WireMsg::InputBatch>().empty());
    }
    // What the host sends still reaches it, and its leaving is still told.
    host->h.send_to(2, WireMsg::Ping{3});
    EXPECT_TRUE(g[1]->wait_message<WireMsg::Ping>([](const auto& p, PeerId) { return p.ms == 3; }));
    g[1]->h.release();
    EXPECT_TRUE(host->wait_disconnect("left the game", 2));
}

// A bare endpoint in the host's place, to see what the guest role puts on the wire.
class RawHost {
  public:
    RawHost(IoPool& pool, const NetSettings& settings) : pool_(pool) {
        p2p::EndpointConfig config = settings.endpoint;
        config.alpns = {std::string(kAlpn)};
        endpoint = p2p::test::run(pool.io, p2p::Endpoint::bind(config));
        p2p::test::run(pool.io, endpoint.relay_connected());
    }
    std::string code() const { return encode_friend_code(endpoint.public_key()); }
    // Takes the next guest and its first frame.
    WireMsg accept() {
        auto incoming = p2p::test::run(pool_.io, endpoint.accept());
        conn = p2p::test::run(pool_.io, incoming->complete());
        stream = p2p::test::run(pool_.io, conn.accept_bi());
        return read();
    }
    WireMsg read() {
        P2pRecvStream rx(stream);
        return p2p::test::run(pool_.io, read_frame(rx));
    }
    p2p::ReadStatus read_end() {
        std::vector<std::uint8_t> one(1);
        return p2p::test::run(pool_.io, stream.read_exact(one));
    }
    void write(std::vector<std::uint8_t> bytes) {
        p2p::test::run(pool_.io, stream.write_all(bytes));
    }
    p2p::CloseInfo closed() { return p2p::test::run(pool_.io, conn.closed()); }

    // The messages of every frame until the stream ends or the connection goes.
    std::vector<WireMsg> read_frames_to_end() { return frames_to_end(pool_, stream); }
    p2p::Endpoint endpoint;
    p2p::Connection conn;
    p2p::Stream stream;

  private:
    IoPool& pool_;
};

TEST_F(NetRoles, GuestRoleOnTheWire) {
    IoPool pool;
    RawHost raw(pool, settings);
    Peer guest(join_net(raw.code(), settings));
    ASSERT_TRUE(guest.log.wait_for(
        [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
    guest.h.send(WireMsg::Join{"g", 9});
    EXPECT_EQ(raw.accept(), WireMsg(WireMsg::Join{"g", 9}));
    // A guest has one peer: any `to` goes to the host.
    guest.h.send_to(5, WireMsg::Ping{1});
    EXPECT_EQ(raw.read(), WireMsg(WireMsg::Ping{1}));

    // Datagrams that do not decode, or are not input batches, change nothing.
    const Bytes batch = encode_wire_msg(WireMsg::InputBatch{3, 30, {}});
    const Bytes ping = encode_wire_msg(WireMsg::Ping{2});
    for (int attempt = 0; attempt < 20; ++attempt) {
        raw.conn.send_datagram(std::vector<std::uint8_t>{0x0e});
        raw.conn.send_datagram(ping);
        raw.conn.send_datagram(batch);
        if (guest.wait_message<WireMsg::InputBatch>([](const auto&, PeerId) { return true; },
                                                    200ms))
            break;
    }
    for (const auto& [b, from] : guest.messages<WireMsg::InputBatch>()) {
        EXPECT_EQ(b, (WireMsg::InputBatch{3, 30, {}}));
        EXPECT_EQ(from, 0);
    }
    EXPECT_FALSE(guest.messages<WireMsg::InputBatch>().empty());
    EXPECT_TRUE(guest.messages<WireMsg::Ping>().empty());

    // A frame that does not decode ends the connection; the guest closes it with 0 and "bye".
    raw.write({0x01, 0x00, 0x00, 0x00, 0x0e});
    EXPECT_TRUE(guest.wait_disconnect("Lost the connection to the host.", 0));
    const p2p::CloseInfo info = raw.closed();
    EXPECT_EQ(info.origin, p2p::CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "bye");
}

TEST_F(NetRoles, LeavingGuestSaysClosingFinishesAndSaysBye) {
    IoPool pool;
    RawHost raw(pool, settings);
    auto guest = std::make_unique<Peer>(join_net(raw.code(), settings));
    ASSERT_TRUE(guest->log.wait_for(
        [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
    guest->h.send(WireMsg::Join{"g", 9});
    raw.accept();
    guest->h.release();
    EXPECT_EQ(raw.read(), WireMsg(WireMsg::Closing{}));
    EXPECT_EQ(raw.read_end(), p2p::ReadStatus::Ended);
    const p2p::CloseInfo info = raw.closed();
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "bye");
}

// A guest that leaves while its machine holds back its writes' completions past the handle's
// wait (a loaded machine: the teardown comes while the writer still waits) still says goodbye,
// and the host shows it left, not lost.
TEST_F(NetRoles, ALeavingGuestsClosingGetsOutThoughTheTeardownComesFirst) {
    struct Case {
        const char* name;
        std::uint32_t held_ms;  // each stream write's completion held back this long
        bool frame_ahead;       // a frame whose write still waits when the Closing is queued
    };
    const Case cases[] = {
        {"nothing held", 0, false},
        {"the Closing's own write held", 1000, false},
        {"a write ahead of the Closing held", 1000, true},
    };
    start_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetSettings held = settings;
        held.endpoint.test = std::make_shared<p2p::TestSwitches>();
        std::unique_ptr<Peer> guest;
        const PeerId peer = join(guest, c.name, held);
        held.endpoint.test->write_done_delay_ms = c.held_ms;
        if (c.frame_ahead) {
            // Out, and its write's completion still held when the Closing is queued.
            guest->h.send(WireMsg::Ping{1});
            ASSERT_TRUE(host->wait_message<WireMsg::Ping>(
                [&](const auto&, PeerId from) { return from == peer; }));
        }
        guest->h.release();
        ASSERT_TRUE(host->log.wait_for([&](const NetEvent& e) {
            auto* d = e.get_if<NetEvent::PeerDisconnected>();
            return d && d->peer == peer;
        }));
        const auto ends = host->log.all<NetEvent::PeerDisconnected>();
        EXPECT_EQ(ends.back(), (NetEvent::PeerDisconnected{"left the game", peer}));
    }
}

// A connection that sends no whole Join soon is dropped without a word to the game.
TEST_F(NetRoles, GuestWithoutAJoinSoonIsDroppedSilently) {
    NetSettings s = settings;
    s.first_frame_timeout = 1000ms;
    start_host(s);
    const Bytes ping = encode_frame(WireMsg::Ping{1});
    const struct {
        const char* name;
        bool open;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"never opens its stream", false, {}},
        {"one byte and then nothing", true, {0x00}},
        {"half a Join", true, {0x20, 0x00, 0x00, 0x00, 0x01}},
        {"a Ping first", true, ping},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoPool pool;
        RawGuest raw(pool, settings, code);
        if (c.open) {
            raw.stream = p2p::test::run(pool.io, raw.conn.open_bi());
            raw.write(c.bytes);
        }
        const auto start = std::chrono::steady_clock::now();
        auto info = p2p::test::run(pool.io, raw.conn.closed(), 20s);
        EXPECT_NE(info.origin, p2p::CloseInfo::Origin::Local);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
    host->log.settle(200ms);
    EXPECT_EQ(host->log.events.size(), 1u);  // the code only
}

// Connections that open their stream and send a byte take no place: with three players in the
// game and twelve such connections, the next guest is admitted, and the twelve go within seconds.
TEST_F(NetRoles, IdleConnectionsTakeNoPlace) {
    start_host();
    std::vector<std::unique_ptr<Peer>> players(3);
    for (int i = 0; i < 3; ++i) {
        const PeerId peer = join(players[i], "p" + std::to_string(i));
        host->h.bind_player(peer, static_cast<PlayerId>(i + 1));
    }
    IoPool pool;
    std::vector<std::unique_ptr<RawGuest>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<RawGuest>(pool, settings, code));
        idle.back()->stream = p2p::test::run(pool.io, idle.back()->conn.open_bi());
        idle.back()->write({0x00});
    }
    std::unique_ptr<Peer> late;
    const PeerId peer = join(late, "late");
    EXPECT_GT(peer, 3);
    EXPECT_TRUE(late->messages<WireMsg::Refused>().empty());
    for (auto& raw : idle) {
        auto info = p2p::test::run(pool.io, raw->conn.closed(), 20s);
        EXPECT_NE(info.origin, p2p::CloseInfo::Origin::Local);
    }
    EXPECT_EQ(host->log.all<NetEvent::PeerConnected>().size(), 4u);
}

// A guest the game turns away reads the refusal and the end of its stream, and is then dropped
// if it does not go itself.
TEST_F(NetRoles, GuestTheGameRefusesIsDropped) {
    start_host();
    IoPool pool;
    RawGuest raw(pool, settings, code);
    raw.open_and_join();
    PeerId peer = 0;
    ASSERT_TRUE(wait_raw_join(peer));
    host->h.send_to(peer, WireMsg::Refused{"Wrong version."});
    const Bytes refusal = encode_frame(WireMsg::Refused{"Wrong version."});
    EXPECT_EQ(raw.read_to_end(), refusal);
    auto info = p2p::test::run(pool.io, raw.conn.closed(), 20s);
    EXPECT_NE(info.origin, p2p::CloseInfo::Origin::Local);
    EXPECT_TRUE(host->wait_disconnect("lost connection", peer));
}

TEST_F(NetRoles, BadCodeFailsAtOnce) {
    const std::string bad_point = "ye" + std::string(50, 'y');
    for (const std::string& c : {std::string("not a code"), std::string(51, 'y'), bad_point}) {
        Peer guest(join_net(c, settings));
        ASSERT_TRUE(
            guest.log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Failed>(); }, 5s));
        EXPECT_EQ(guest.log.events.size(), 1u);
        EXPECT_EQ(guest.log.events[0],
                  NetEvent(NetEvent::Failed{"That doesn't look like a friend code."}));
    }
}

TEST_F(NetRoles, UnreachableHostGivesItsTextAfterTheLimit) {
    NetSettings s = settings;
    s.connect_timeout = 1500ms;
    PublicKey nobody{};  // a valid point that no endpoint holds
    const auto start = std::chrono::steady_clock::now();
    Peer guest(join_net(encode_friend_code(nobody), s));
    ASSERT_TRUE(guest.log.wait_for([](const NetEvent& e) { return e.is<NetEvent::Failed>(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    guest.log.settle(300ms);
    ASSERT_EQ(guest.log.events.size(), 1u);
    EXPECT_EQ(guest.log.events[0],
              NetEvent(NetEvent::Failed{
                  "Couldn't reach that game. Check the code and that the host is still in the "
                  "lobby."}));
}

}  // namespace
}  // namespace veltrock::net::test
