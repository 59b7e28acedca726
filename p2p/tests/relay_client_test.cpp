// The relay client's side of registration and lookup, against a relay this test plays by hand:
// what it sends in answer to each message, and what it makes of lookup answers.
#include "p2p/relay_client.h"

#include <gtest/gtest.h>

#include "p2p/tests/part_support.h"

namespace veltrock::p2p::detail {
namespace {

using namespace std::chrono_literals;
using test::Sent;
using Kind = proto::Kind;
using test::at;
using test::key_of;

constexpr std::uint16_t kOurPort = 5555;
const Udp::endpoint kRelay(asio::ip::address_v4::loopback(), 4000);

// Stores the outcome where a test can poll for it: `out` stays empty until the lookup ends.
// `client` and `out` are references held across the suspension, so both must outlive the
// coroutine.
asio::awaitable<void> lookup_into(RelayClient& client, PublicKey peer,
                                  std::optional<LookupOutcome>& out) {
    out = co_await client.lookup(peer, Clock::now() + 2s);
}

// No socket or relay is involved: tests hand messages to on_message() themselves, and the
// harness's sink records what the client sends. Spawned coroutines advance while run_until() runs.
class RelayClientTest : public ::testing::Test {
  protected:
    RelayClientTest() { client.bound(kOurPort); }
    // Spawned coroutines still refer to the client, so they have to finish before the members go.
    // The notify comes after stop() so that whatever waits on the routes wakes and finds the
    // client stopped.
    ~RelayClientTest() override {
        client.stop();
        h.routes.notify();
        EXPECT_TRUE(h.run_until([&] { return h.running == 0; }));
    }

    // Relay 0 says `bytes`; then the strand runs until the client has sent `count` of `kind`.
    std::optional<Sent> answer(std::vector<std::uint8_t> bytes, Kind kind, std::size_t count) {
        // `bytes` must start as a known message, since the kind is dereferenced unchecked.
        auto event = client.on_message(0, *proto::kind_of(bytes), bytes, Clock::now());
        EXPECT_TRUE(std::holds_alternative<std::monostate>(event));
        // `count` is a total since the test began, not a number of new packets: a second Hello is
        // awaited with 2. A timeout gives an empty result, which callers assert on.
        if (!h.run_until([&] { return h.sink.of_kind(kind).size() >= count; })) return {};
        return h.sink.of_kind(kind).back();
    }
    // The whole handshake: Hello, Challenge, Register, Registered. The last step bypasses
    // answer(), which would wait for a packet in reply.
    void register_client() {
        h.spawn(client.run(0));
        ASSERT_TRUE(h.run_until([&] { return h.sink.of_kind(Kind::Hello).size() == 1; }));
        ASSERT_TRUE(answer(proto::encode(proto::Challenge{{7}}), Kind::Register, 1));
        static_cast<void>(client.on_message(0, Kind::Registered,
                                            proto::encode(proto::Registered{30}), Clock::now()));
        ASSERT_TRUE(client.connected());
    }

    // Declared before the client, which is built from its strand, sink and routes, and therefore
    // destroyed after it.
    test::StrandHarness h;
    SecretKey key = SecretKey::generate();
    RelayClient client{h.strand,
                       h.sink,
                       key,
                       h.routes,
                       {RelayAddress{"127.0.0.1", 4000}},
                       RelayClient::Scope::LoopbackOnly};
};

TEST_F(RelayClientTest, RegistersWithASignedAnswerAndAsksAgainForAUsedChallenge) {
    h.spawn(client.run(0));
    ASSERT_TRUE(h.run_until([&] { return h.sink.of_kind(Kind::Hello).size() == 1; }));
    EXPECT_EQ(h.sink.sent.front().to, kRelay);
    EXPECT_EQ(proto::decode_hello(h.sink.sent.front().bytes)->key, key.public_key());

    const proto::Nonce used{1, 2, 3};
    auto reg = answer(proto::encode(proto::Challenge{used}), Kind::Register, 1);
    ASSERT_TRUE(reg);
    auto m = proto::decode_register(reg->bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->nonce, used);
    EXPECT_EQ(m->addresses, std::vector<Udp::endpoint>{at("127.0.0.1", kOurPort)});
    EXPECT_TRUE(verify_signature(key.public_key(),
                                 proto::registration_message(m->key, m->nonce, m->addresses),
                                 m->signature));

    // The total of 2 is the opening Hello plus the one this refusal must trigger.
    ASSERT_TRUE(answer(proto::encode(proto::Refused{proto::RefuseReason::UnknownChallenge}),
                       Kind::Hello, 2))
        << "a used challenge asks for a new one";
    const proto::Nonce fresh{9};
    reg = answer(proto::encode(proto::Challenge{fresh}), Kind::Register, 2);
    ASSERT_TRUE(reg);
    EXPECT_EQ(proto::decode_register(reg->bytes)->nonce, fresh);
    // Having sent a Register is not enough: until Registered arrives there is no connection and no
    // route to a peer.
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.route_for(key_of(5)));

    static_cast<void>(
        client.on_message(0, Kind::Registered, proto::encode(proto::Registered{30}), Clock::now()));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.route_for(key_of(5)), (Route{kRelay, key_of(5)}));
    EXPECT_EQ(client.index_of(kRelay), 0u);
    EXPECT_GT(client.rtt(), Clock::duration{});
}

TEST_F(RelayClientTest, ARelayThatForgotUsGetsARegistrationAtOnce) {
    register_client();
    // Registration already sent a Hello, so the new one is recognised by the count going up by
    // one.
    const std::size_t hellos = h.sink.of_kind(Kind::Hello).size();
    ASSERT_TRUE(answer(proto::encode(proto::Refused{proto::RefuseReason::NotRegistered}),
                       Kind::Hello, hellos + 1));
    // The refusal also withdraws the routes, until a new handshake completes.
    EXPECT_FALSE(client.route_for(key_of(5)));
}

struct LookupCase {
    const char* name;
    std::vector<Udp::endpoint> answered;  // the relay's addresses for the peer, observed first
    PeerReach reach;
};

TEST_F(RelayClientTest, LookupTakesTheFirstAnswerForItsIdAndTarget) {
    const Udp::endpoint seen = at("198.18.0.1", 7000), announced = at("10.0.0.2", 7000);
    // Reach depends on whether the first, observed address appears again among the announced ones.
    // {seen, announced} has no repeat, so BehindRouter; {seen, announced, seen} repeats it, so
    // Public.
    const LookupCase cases[] = {
        {"seen elsewhere than announced", {seen, announced}, PeerReach::BehindRouter},
        {"seen where announced", {seen, announced, seen}, PeerReach::Public},
    };
    register_client();
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink keeps packets from earlier cases, so the wait is for more lookups than before,
        // not for one.
        const std::size_t asked = h.sink.of_kind(Kind::Lookup).size();
        std::optional<LookupOutcome> out;
        h.spawn(lookup_into(client, key_of(2), out));
        ASSERT_TRUE(h.run_until([&] { return h.sink.of_kind(Kind::Lookup).size() > asked; }));
        // The client picks the id, so it has to be read from the packet before any answer can
        // match it.
        auto lookup = proto::decode_lookup(h.sink.of_kind(Kind::Lookup).back().bytes);
        ASSERT_TRUE(lookup);
        EXPECT_EQ(lookup->target, key_of(2));
        auto say = [&](proto::LookupResult r) {
            static_cast<void>(
                client.on_message(0, Kind::LookupResult, proto::encode(r), Clock::now()));
        };
        // All four answers go in before the strand runs again. Had either stray been accepted, the
        // result would be {announced} alone.
        say({key_of(3), lookup->id, true, {announced}});      // another target
        say({key_of(2), lookup->id + 1, true, {announced}});  // another id
        say({key_of(2), lookup->id, true, c.answered});
        say({key_of(2), lookup->id, true, {at("10.9.9.9", 1)}});  // a second answer
        ASSERT_TRUE(h.run_until([&] { return out.has_value(); }));
        EXPECT_EQ(out->addresses, (std::vector<Udp::endpoint>{seen, announced}));
        EXPECT_EQ(out->reach, c.reach);
        EXPECT_EQ(out->relays_with_peer, std::vector<Udp::endpoint>{kRelay});
    }
}

TEST_F(RelayClientTest, PunchesAndRelayedQuicPacketsAreLeftToTheEndpoint) {
    register_client();
    const proto::Punch punch{key_of(4), {at("198.18.0.4", 6000)}};
    auto event = client.on_message(0, Kind::Punch, proto::encode(punch), Clock::now());
    ASSERT_TRUE(std::holds_alternative<proto::Punch>(event));
    EXPECT_EQ(std::get<proto::Punch>(event).addresses, punch.addresses);

    // Builds what the relay would deliver: a header naming key_of(4), then the payload.
    auto relayed = [&](std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> datagram(proto::kRelayHeaderSize);
        proto::write_relay_header(datagram.data(), Kind::RelayRecv, key_of(4));
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        return datagram;
    };
    // Starts like a QUIC long header: the two top bits set, then version 1 in four bytes.
    const std::vector<std::uint8_t> quic{0xc0, 0, 0, 0, 1, 8};
    const auto datagram = relayed(quic);
    event = client.on_message(0, Kind::RelayRecv, datagram, Clock::now());
    ASSERT_TRUE(std::holds_alternative<RelayedPacket>(event));
    EXPECT_EQ(std::get<RelayedPacket>(event).route, (Route{kRelay, key_of(4)}));
    const auto payload = std::get<RelayedPacket>(event).payload;
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), quic);
    // A well-formed Punch, but wrapped as a peer's payload: it must yield no event, unlike the
    // same message coming from the relay directly.
    const auto control = relayed(proto::encode(punch));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        client.on_message(0, Kind::RelayRecv, control, Clock::now())))
        << "only QUIC is relayed to the endpoint";
}

}  // namespace
}  // namespace veltrock::p2p::detail
