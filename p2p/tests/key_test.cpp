/*
 * Tests keys and signatures, the parsing of relay lists and host:port text, and the relay
 * protocol's packet encoding. Parser cases compare whole results, or expect an Error or an empty
 * optional for bad text. Protocol cases encode a message and decode it again, then damage packets
 * to see them refused. The environment case changes GXR_RELAY for the whole process and unsets it
 * at the end.
 */
#include "p2p/key.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p/endpoint.h"
#include "p2p/relay_protocol.h"

namespace veltrock::p2p {
namespace {

std::vector<std::uint8_t> msg(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Key, SignatureVerifiesOnlyForItsKeyAndMessage) {
    auto a = SecretKey::generate();
    auto b = SecretKey::generate();
    auto sig = a.sign(msg("challenge"));
    EXPECT_TRUE(verify_signature(a.public_key(), msg("challenge"), sig));
    EXPECT_FALSE(verify_signature(b.public_key(), msg("challenge"), sig));
    EXPECT_FALSE(verify_signature(a.public_key(), msg("challengf"), sig));
    // One flipped bit is enough to spoil the signature that verified above with the same key and
    // message.
    sig[10] ^= 1;
    EXPECT_FALSE(verify_signature(a.public_key(), msg("challenge"), sig));
}

TEST(Key, HexIsLowerCase) {
    std::array<std::uint8_t, 3> b{0x00, 0xab, 0xff};
    EXPECT_EQ(to_hex(b), "00abff");
}

TEST(RelayList, ParsesEntriesAndRefusesBadOnes) {
    EXPECT_EQ(parse_relay_list(""), std::vector<RelayAddress>{});
    EXPECT_EQ(parse_relay_list("relay.example:7000"),
              (std::vector<RelayAddress>{{"relay.example", 7000}}));
    // Blanks around an entry are trimmed and empty entries skipped, so the lone space and the
    // trailing comma add nothing. 65535 is the highest port allowed.
    EXPECT_EQ(parse_relay_list(" a:1 , ,b:65535,"),
              (std::vector<RelayAddress>{{"a", 1}, {"b", 65535}}));
    EXPECT_EQ(parse_relay_list("[::1]:9"), (std::vector<RelayAddress>{{"::1", 9}}));
    // 65536 is one past the highest port, and "h:12x" has a valid number followed by junk. Port 0
    // is refused in a list.
    for (const char* bad : {"nohost", ":5", "h:", "h:0", "h:65536", "h:12x", "h:123456", "a b:1"}) {
        EXPECT_THROW(parse_relay_list(bad), Error) << bad;
    }
}

TEST(HostPort, PortZeroOnlyWhereAllowed) {
    struct Case {
        const char* text;
        PortZero zero;
        std::optional<RelayAddress> expected;
    };
    // The first two rows share their text, so only the PortZero flag can change the result.
    // Brackets are stripped from an IPv6 host, and empty ones leave no host.
    const Case cases[] = {
        {"0.0.0.0:0", PortZero::Allowed, RelayAddress{"0.0.0.0", 0}},
        {"0.0.0.0:0", PortZero::Refused, std::nullopt},
        {"[::]:7000", PortZero::Allowed, RelayAddress{"::", 7000}},
        {"127.0.0.1", PortZero::Allowed, std::nullopt},
        {"127.0.0.1:99999", PortZero::Allowed, std::nullopt},
        {"[]:5", PortZero::Allowed, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_host_port(c.text, c.zero), c.expected) << c.text;
}

TEST(RelayList, EnvironmentNamesTheRelays) {
    ::setenv("GXR_RELAY", "r1:10,r2:20", 1);
    EXPECT_EQ(default_relays(), (std::vector<RelayAddress>{{"r1", 10}, {"r2", 20}}));
    ::setenv("GXR_RELAY", "broken", 1);
    try {
        default_relays();
        FAIL();
    } catch (const Error& e) {
        // The error has to name the variable, so that whoever set it knows where the bad list came
        // from.
        EXPECT_NE(std::string(e.what()).find("GXR_RELAY"), std::string::npos);
    }
    ::setenv("GXR_RELAY", "", 1);
    EXPECT_TRUE(default_relays().empty());
    ::unsetenv("GXR_RELAY");
}

TEST(Protocol, MessagesRoundTrip) {
    using namespace proto;
    auto key = SecretKey::generate().public_key();
    Address a(asio::ip::make_address_v4("10.1.2.3"), 4567);
    Address b(asio::ip::make_address_v4("127.0.0.1"), 1);

    Register reg{key, {}, {a, b}, {}};
    // Non-zero bytes make a dropped nonce or signature differ from a zeroed one after decoding.
    reg.nonce[0] = 9;
    reg.signature[63] = 5;
    auto r = decode_register(encode(reg));
    // Stops the test here on a failed decode, before the empty optional is dereferenced.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, key);
    EXPECT_EQ(r->nonce, reg.nonce);
    EXPECT_EQ(r->addresses, reg.addresses);
    EXPECT_EQ(r->signature, reg.signature);

    auto l = decode_lookup_result(encode(LookupResult{key, 77, true, {a}}));
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->found);
    EXPECT_EQ(l->id, 77u);
    EXPECT_EQ(l->addresses, std::vector<Address>{a});

    auto hello = encode(Hello{key});
    EXPECT_EQ(hello.size(), kHelloSize);
    EXPECT_EQ(decode_hello(hello)->key, key);
    // All eight bytes differ, so a lost or misplaced one changes the nonce.
    EXPECT_EQ(decode_probe(encode(Probe{key, key, 0x0102030405060708ull}))->nonce,
              0x0102030405060708ull);
    EXPECT_EQ(decode_lan_announce(encode(LanAnnounce{key, 999}))->port, 999);
}

TEST(Protocol, MalformedPacketsAreRefused) {
    using namespace proto;
    auto key = SecretKey::generate().public_key();
    auto reg = encode(Register{key, {}, {}, {}});
    // The length must match exactly: one byte short is refused here, one byte extra below.
    EXPECT_FALSE(decode_register(std::span(reg).first(reg.size() - 1)));
    reg.push_back(0);
    EXPECT_FALSE(decode_register(reg));
    // Wrong kind byte.
    auto ch = encode(Challenge{});
    EXPECT_FALSE(decode_registered(ch));
    // Too many addresses claimed.
    auto punch = encode(Punch{key, {}});
    // The address count sits after the header and the 32-byte key. It now claims one more than the
    // maximum.
    punch[kHeaderSize + 32] = static_cast<std::uint8_t>(kMaxAddresses + 1);
    EXPECT_FALSE(decode_punch(punch));
    // QUIC packets are never control messages, greased fixed bit or not.
    std::vector<std::uint8_t> quic{0xc0, 0, 0, 0, 1, 8};
    // 0x0e has the fixed bit (0x40) clear, while 0xc0 has it set.
    EXPECT_TRUE(is_quic_packet(std::vector<std::uint8_t>{0x0e, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(is_quic_packet(quic));
    EXPECT_FALSE(kind_of(quic));
    // A relayed packet needs a payload.
    std::vector<std::uint8_t> empty(kRelayHeaderSize);
    // The header is valid and fills the whole buffer, leaving zero payload bytes.
    write_relay_header(empty.data(), Kind::RelaySend, key);
    EXPECT_FALSE(decode_relayed(empty, Kind::RelaySend));
    EXPECT_TRUE(decode_relayed(quic, Kind::RelaySend) == std::nullopt);
}

}  // namespace
}  // namespace veltrock::p2p
