/*
 * Fixes the byte format of the network messages and the way the decoder refuses bad input. A
 * message is its variant index as a varint followed by its fields in order; texts and lists start
 * with a count, and an optional value with a tag of 0 or 1. Golden bytes pin the format in both
 * directions, and round trips over every_variant() cover the rest. The error tables state which
 * DecodeError each kind of damage gives. The helpers error_of() and decoded() turn an unexpected
 * outcome into a test failure that shows the bytes.
 */
#include "net/wire.h"

#include <gtest/gtest.h>

#include <limits>

#include "hex.h"

namespace veltrock::net {
namespace {

using test::hex;
using test::to_hex;

// Mixes signs and widths so that each field encodes recognizably: -127 is the byte 81, yaw 16384
// takes the three bytes 80 80 01, pitch -1 becomes 01, and buttons 0x401 become 81 08.
TickInput sample_input() {
    TickInput in;
    in.move_x = 127;
    in.move_z = -127;
    in.forward = 1;
    in.right = -1;
    in.yaw = 16384;
    in.pitch = -1;
    in.buttons = 0x401;
    return in;
}

// When the bytes decode after all, the failure is recorded and BadVariant is returned only to have
// a value. EXPECT is needed because ASSERT works only in functions returning void.
DecodeError error_of(const Bytes& bytes) {
    const DecodeResult r = decode_wire_msg(bytes);
    EXPECT_TRUE(std::holds_alternative<DecodeError>(r)) << to_hex(bytes) << " decoded";
    return std::holds_alternative<DecodeError>(r) ? std::get<DecodeError>(r)
                                                  : DecodeError::BadVariant;
}

// The result is not const so that the message can be moved out. On an error the test is marked
// failed and a default message returned, so the caller's comparison still runs.
WireMsg decoded(const Bytes& bytes) {
    DecodeResult r = decode_wire_msg(bytes);
    if (auto* e = std::get_if<DecodeError>(&r)) {
        ADD_FAILURE() << to_hex(bytes) << ": " << to_string(*e);
        return {};
    }
    return std::get<WireMsg>(std::move(r));
}

TEST(WireEncoding, GoldenBytes) {
    struct Case {
        const char* what;
        WireMsg msg;
        const char* bytes;
    };
    // In the first Lobby row, 01 is the index, 02 counts the names, 03 and 02 are their lengths in
    // bytes, 01 01 is a present id of 1, and 02 00 FA 01 is a list of two numbers, 0 and 250. A
    // default TickInput takes seven zero bytes: four single-byte fields, then three varints.
    const Case cases[] = {
        {"Removed", WireMsg::Removed{}, "09"},
        {"Closing", WireMsg::Closing{}, "0C"},
        {"Join", WireMsg::Join{"Ana", 9}, "00 03 41 6E 61 09"},
        {"Ping", WireMsg::Ping{300}, "03 AC 02"},
        {"Pong", WireMsg::Pong{0}, "04 00"},
        {"StateHash", WireMsg::StateHash{60, 0, 1}, "07 3C 00 01"},
        {"Lobby", WireMsg::Lobby{{"Ana", "Bo"}, 1, {0, 250}},
         "01 02 03 41 6E 61 02 42 6F 01 01 02 00 FA 01"},
        {"Lobby without id", WireMsg::Lobby{{}, std::nullopt, {}}, "01 00 00 00"},
        {"Input", WireMsg::Input{1000, 2, sample_input()},
         "06 E8 07 02 7F 81 01 FF 80 80 01 01 81 08"},
        {"Refused", WireMsg::Refused{"full"}, "02 04 66 75 6C 6C"},
        {"Start", WireMsg::Start{{"A"}, 0, 4}, "05 01 01 41 00 04"},
        {"PlayerEvent", WireMsg::PlayerEvent{3, "Bo", 200, PlayerEventKind::Left},
         "08 03 02 42 6F C8 01 03"},
        {"InputBatch", WireMsg::InputBatch{1, 5, {TickInput{}}},
         "0D 01 05 01 00 00 00 00 00 00 00"},
        {"InputLog", WireMsg::InputLog{2000, {{}, {{4, TickInput{}}}}},
         "0A D0 0F 02 00 01 04 00 00 00 00 00 00 00"},
        {"JoinState",
         WireMsg::JoinState{
             {"A"}, {{10, 1, PlayerEventKind::Back}}, 1, 6, 300, 290, {{291, {{0, TickInput{}}}}}},
         "0B 01 01 41 01 0A 01 02 01 06 AC 02 A2 02 01 A3 02 01 00 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text goes through hex() and back, so both sides have the same spacing and a
        // mismatch prints readable bytes.
        EXPECT_EQ(to_hex(encode_wire_msg(c.msg)), to_hex(hex(c.bytes)));
        EXPECT_EQ(decoded(hex(c.bytes)), c.msg);
    }
}

TEST(WireEncoding, SixteenBitFields) {
    struct Case {
        std::uint16_t yaw;
        std::int16_t pitch;
        const char* yaw_bytes;
        const char* pitch_bytes;
    };
    // Yaw is a plain varint, but pitch is zigzag coded first, so small negative values stay short:
    // 0, -1, 1 become 0, 1, 2. Thus -30000 becomes 59999, bytes DF D4 03, and 30000 becomes 60000,
    // bytes E0 D4 03.
    const Case cases[] = {
        {0, 0, "00", "00"},
        {65535, -30000, "FF FF 03", "DF D4 03"},
        {127, 30000, "7F", "E0 D4 03"},
        {128, -32768, "80 01", "FF FF 03"},
        {16384, 32767, "80 80 01", "FE FF 03"},
    };
    for (const Case& c : cases) {
        TickInput in;
        in.yaw = c.yaw;
        in.pitch = c.pitch;
        Bytes out;
        encode_tick_input(out, in);
        // The four leading zeros are the two moves, forward and right; the last byte is the empty
        // buttons.
        const Bytes expect = [&] {
            Bytes b = hex("00 00 00 00");
            for (auto x : hex(c.yaw_bytes)) b.push_back(x);
            for (auto x : hex(c.pitch_bytes)) b.push_back(x);
            b.push_back(0);
            return b;
        }();
        EXPECT_EQ(to_hex(out), to_hex(expect)) << c.yaw << " " << c.pitch;
        WireReader r(out);
        EXPECT_EQ(decode_tick_input(r), in);
        // Nothing may be left over, or the next field in a larger message would be read from the
        // wrong place.
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(WireEncoding, YawPastSixteenBitsIsBadVarint) {
    // FF FF 04 is 127 + 127 * 128 + 4 * 16384 = 81919. The third byte of a 16-bit value can be at
    // most 03, and the excess must be an error, not be cut down to 16 bits.
    const Bytes bytes = hex("00 00 00 00 FF FF 04 00 00");
    WireReader r(bytes);
    try {
        (void)decode_tick_input(r);
        FAIL() << "decoded";
    } catch (const DecodeFailure& f) {
        EXPECT_EQ(f.error, DecodeError::BadVarint);
    }
}

TEST(WireEncoding, VarintsAreShortestAndCoverTheirRange) {
    struct Case {
        std::uint64_t v;
        const char* bytes;
    };
    // Each byte carries seven bits, lowest first, with the high bit set on all but the last: 300
    // is 2 * 128 + 44, giving AC 02. The largest 64-bit value needs ten bytes, the tenth holding a
    // single bit.
    const Case cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {std::numeric_limits<std::uint32_t>::max(), "FF FF FF FF 0F"},
        {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const Case& c : cases) {
        Bytes out;
        write_varint_u64(out, c.v);
        EXPECT_EQ(to_hex(out), to_hex(hex(c.bytes))) << c.v;
        WireReader r(out);
        EXPECT_EQ(r.read_u64(), c.v);
    }
}

// The encoder writes the shortest form, but the decoder also takes padded ones: 80 00 is zero in
// two bytes, both as a field and as the variant index.
TEST(WireDecoding, AcceptsLongerThanShortestForms) {
    EXPECT_EQ(decoded(hex("03 80 00")), WireMsg(WireMsg::Ping{0}));
    EXPECT_EQ(decoded(hex("80 00 00 00")), WireMsg(WireMsg::Join{"", 0}));
    EXPECT_EQ(decoded(hex("04 FF FF FF FF FF FF FF FF FF 01")),
              WireMsg(WireMsg::Pong{std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_EQ(decoded(hex("00 00 FF FF FF FF 0F")),
              WireMsg(WireMsg::Join{"", std::numeric_limits<std::uint32_t>::max()}));
}

TEST(WireDecoding, IgnoresBytesAfterTheMessage) {
    EXPECT_EQ(decoded(hex("09 FF")), WireMsg(WireMsg::Removed{}));
    EXPECT_EQ(decoded(hex("03 AC 02 00 01 02")), WireMsg(WireMsg::Ping{300}));
}

TEST(WireDecoding, ErrorKinds) {
    struct Case {
        const char* what;
        const char* bytes;
        DecodeError error;
    };
    // Two rules meet in these rows. A varint that is too long or too large for its type is
    // BadVarint even if its value is small, as with six bytes spelling zero, while one that merely
    // stops early is UnexpectedEnd. A count is not believed beyond the bytes that are left: 80 80
    // 80 80 80 20 is 32 * 2^35 = 2^40, and it must end in an error, not a huge allocation.
    const Case cases[] = {
        {"empty input", "", DecodeError::UnexpectedEnd},
        {"variant 14", "0E", DecodeError::BadVariant},
        {"variant 14, long form", "8E 00", DecodeError::BadVariant},
        {"variant index past 32 bits", "FF FF FF FF 10", DecodeError::BadVarint},
        {"variant index of six bytes", "80 80 80 80 80 00", DecodeError::BadVarint},
        {"variant index cut off", "80", DecodeError::UnexpectedEnd},
        {"player event kind 4", "08 03 02 42 6F C8 01 04", DecodeError::BadVariant},
        {"lobby option tag 2", "01 02 03 41 6E 61 02 42 6F 02 01 02 00 FA 01",
         DecodeError::BadOptionTag},
        {"text of 3 with 2 left", "00 03 41 6E", DecodeError::UnexpectedEnd},
        {"text holding FF", "00 01 FF 09", DecodeError::BadUtf8},
        {"text holding a surrogate", "02 03 ED A0 80", DecodeError::BadUtf8},
        {"text with an overlong slash", "02 02 C0 AF", DecodeError::BadUtf8},
        {"u64 of eleven bytes", "03 FF FF FF FF FF FF FF FF FF 81 00", DecodeError::BadVarint},
        {"u64 last byte 2", "03 FF FF FF FF FF FF FF FF FF 02", DecodeError::BadVarint},
        {"u32 last byte 16", "00 00 FF FF FF FF 10", DecodeError::BadVarint},
        {"u16 last byte 4", "0D 00 00 01 00 00 00 00 FF FF 04 00 00", DecodeError::BadVarint},
        {"list count 2^40 over three bytes", "0D 01 05 80 80 80 80 80 20 00 00 00",
         DecodeError::UnexpectedEnd},
        {"list of texts 2^40 over three bytes", "01 80 80 80 80 80 20 00 00 00",
         DecodeError::UnexpectedEnd},
        {"input cut inside", "06 E8 07 02 7F 81 01 FF 80 80", DecodeError::UnexpectedEnd},
        {"join state cut after names", "0B 01 01 41", DecodeError::UnexpectedEnd},
        {"first error wins: bad text before end", "01 05 01 FF", DecodeError::BadUtf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(hex(c.bytes)), c.error);
    }
}

// The arguments are an element count and the size of one element in memory. A count above the
// remaining bytes reserves nothing, since each element takes at least one byte on the wire.
// Otherwise the memory is capped at 1 MiB: 100 elements of 8 bytes fit whole, while 4194304
// elements of 12 bytes are cut to 1048576 / 12 = 87381.
TEST(WireDecoding, ReservationIsCappedAndNeedsTheBytes) {
    const Bytes bytes(100, 0);
    WireReader r(bytes);
    EXPECT_EQ(r.reservation(std::uint64_t{1} << 40, 1), 0u);
    EXPECT_EQ(r.reservation(101, 1), 0u);
    EXPECT_EQ(r.reservation(100, 8), 100u);
    const Bytes big(4 << 20, 0);
    WireReader rb(big);
    EXPECT_EQ(rb.reservation(4 << 20, 1), 1u << 20);
    EXPECT_EQ(rb.reservation(4 << 20, 12), (1u << 20) / 12);
}

// One of each variant, with empty and non-empty texts and lists.
std::vector<WireMsg> every_variant() {
    TickInput a = sample_input();
    // The counterpart to a: its yaw and pitch take three bytes each and its buttons two, so the
    // prefix test also cuts inside longer varints.
    TickInput b;
    b.pitch = 30000;
    b.yaw = 65535;
    b.buttons = 0xFFF;
    return {
        WireMsg::Join{"", 0},
        WireMsg::Join{"Zoë 🧗", 9},
        WireMsg::Lobby{{}, std::nullopt, {}},
        WireMsg::Lobby{{"Ana", "", "Bo"}, 7, {0, 1, 4294967295u}},
        WireMsg::Refused{""},
        WireMsg::Refused{"That game is full."},
        WireMsg::Ping{0},
        WireMsg::Ping{std::numeric_limits<std::uint64_t>::max()},
        WireMsg::Pong{1234567890123},
        WireMsg::Start{{}, 0, 0},
        WireMsg::Start{{"Ana", "Bo"}, 1, 24},
        WireMsg::Input{0, 0, TickInput{}},
        WireMsg::Input{~std::uint64_t{0}, 255, b},
        WireMsg::StateHash{60, 3, 0xDEADBEEFCAFEF00Dull},
        WireMsg::PlayerEvent{0, "", 0, PlayerEventKind::Joined},
        WireMsg::PlayerEvent{5, "Cy", 1 << 20, PlayerEventKind::Disconnected},
        WireMsg::Removed{},
        WireMsg::InputLog{0, {}},
        WireMsg::InputLog{4000, {{}, {{0, a}, {1, b}}, {{100, a}}}},
        WireMsg::JoinState{},
        WireMsg::JoinState{{"Ana", "Bo"},
                           {{3, 1, PlayerEventKind::Joined}, {900, 1, PlayerEventKind::Left}},
                           2,
                           8,
                           1500,
                           1200,
                           {{1200, {}}, {1201, {{0, a}, {101, b}}}}},
        WireMsg::Closing{},
        WireMsg::InputBatch{0, 0, {}},
        WireMsg::InputBatch{9, 777, std::vector<TickInput>(12, a)},
    };
}

TEST(WireEncoding, EveryVariantRoundTrips) {
    std::vector<bool> seen(WireMsg::kVariantCount, false);
    for (const WireMsg& msg : every_variant()) {
        seen[msg.index()] = true;
        const Bytes bytes = encode_wire_msg(msg);
        // Holds because the indexes stay below 128 and so fit one varint byte.
        EXPECT_EQ(bytes.front(), msg.index());
        EXPECT_EQ(decoded(bytes), msg) << to_hex(bytes);
        // Every strict prefix is incomplete.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            // Even a cut inside a text or in the middle of a character must count as a missing
            // end, so the length has to be checked before the UTF-8. ASSERT stops at the first bad
            // prefix instead of reporting each later one.
            ASSERT_EQ(error_of(prefix), DecodeError::UnexpectedEnd) << to_hex(bytes) << " at " << n;
        }
    }
    // Fails for a variant that has been added to WireMsg without a sample in every_variant().
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

TEST(WireMsg, CloneIsIndependent) {
    WireMsg original = WireMsg::Lobby{{"Ana"}, 1, {5}};
    WireMsg copy = original.clone();
    // Changes a string inside a list, which would show through in the original if the clone shared
    // any of its storage.
    copy.get_if<WireMsg::Lobby>()->names[0] = "Bo";
    EXPECT_EQ(original.get_if<WireMsg::Lobby>()->names[0], "Ana");
    EXPECT_NE(copy, original);
}

}  // namespace
}  // namespace veltrock::net
