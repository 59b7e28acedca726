/*
 * Pins the wire format that ByteWriter produces and ByteReader accepts, and how the reader behaves
 * once something goes wrong. One table of forms drives two tests: each form is written, compared
 * with literal bytes and read back, and then read again from every shorter prefix of those bytes.
 * A second table feeds malformed input and names the error expected. The reader keeps its first
 * error, so callers can make several reads and look at `error()` or `done()` once at the end.
 */
#include "p2p/byte_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace veltrock::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One value of one form: how it is written, the bytes, and how it is read back.
struct Form {
    const char* what;
    std::function<void(ByteWriter&)> write;
    // Spelled out by hand, so that a matching mistake in writer and reader can't cancel out.
    Bytes bytes;
    // Has to consume all of `bytes`, since the test checks `done()` afterwards.
    std::function<bool(ByteReader&)> reads_back;
};

const Bytes kAbc{'a', 'b', 'c'};

// Varints carry seven bits a byte, lowest group first, with the top bit set on every byte but the
// last: 300 is 2 * 128 + 44, so 0xAC, 0x02. Signed values are zigzagged first, so -1 becomes 1 and
// -32768 becomes 65535, written FF FF 03.
std::vector<Form> forms() {
    // Being constexpr, it can be used in the lambdas without a capture, so nothing refers to this
    // local after the function returns.
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    return {
        {"u8",
         [](ByteWriter& w) { w.u8(0xA5); },
         {0xA5},
         [](ByteReader& r) { return r.u8() == 0xA5; }},
        {"u16 big-endian",
         [](ByteWriter& w) { w.u16_be(0x1234); },
         {0x12, 0x34},
         [](ByteReader& r) { return r.u16_be() == 0x1234; }},
        {"u32 big-endian",
         [](ByteWriter& w) { w.u32_be(0x01020304); },
         {1, 2, 3, 4},
         [](ByteReader& r) { return r.u32_be() == 0x01020304; }},
        {"u64 big-endian",
         [](ByteWriter& w) { w.u64_be(0x0102030405060708); },
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](ByteReader& r) { return r.u64_be() == 0x0102030405060708; }},
        {"varint 0",
         [](ByteWriter& w) { w.varint(0); },
         {0x00},
         [](ByteReader& r) { return r.varint_u64() == 0; }},
        {"varint 300",
         [](ByteWriter& w) { w.varint(300); },
         {0xAC, 0x02},
         [](ByteReader& r) { return r.varint_u16() == 300; }},
        {"varint u32 max",
         [](ByteWriter& w) { w.varint(0xFFFFFFFF); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
         [](ByteReader& r) { return r.varint_u32() == 0xFFFFFFFF; }},
        {"varint u64 max",
         [](ByteWriter& w) { w.varint(u64_max); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         [](ByteReader& r) { return r.varint_u64() == u64_max; }},
        {"zigzag -1",
         [](ByteWriter& w) { w.varint_i16(-1); },
         {0x01},
         [](ByteReader& r) { return r.varint_i16() == -1; }},
        {"zigzag -32768",
         [](ByteWriter& w) { w.varint_i16(-32768); },
         {0xFF, 0xFF, 0x03},
         [](ByteReader& r) { return r.varint_i16() == -32768; }},
        {"fixed array", [](ByteWriter& w) { w.bytes(kAbc); }, kAbc,
         [](ByteReader& r) {
             // A fixed array has no count in front; its length comes only from the template
             // argument.
             return r.array<3>() == std::array<std::uint8_t, 3>{'a', 'b', 'c'};
         }},
        {"counted bytes",
         [](ByteWriter& w) { w.counted(std::span(kAbc)); },
         {3, 'a', 'b', 'c'},
         [](ByteReader& r) {
             const auto b = r.counted();
             return Bytes(b.begin(), b.end()) == kAbc;
         }},
        {"counted text",
         [](ByteWriter& w) { w.counted(std::string_view("abc")); },
         {3, 'a', 'b', 'c'},
         [](ByteReader& r) {
             // Text and raw bytes share one layout, a count and then the content, so `counted()`
             // reads both.
             const auto b = r.counted();
             return std::string(b.begin(), b.end()) == "abc";
         }},
        {"empty counted text",
         [](ByteWriter& w) { w.counted(std::string_view()); },
         {0},
         [](ByteReader& r) { return r.counted().empty(); }},
    };
}

TEST(ByteCodec, EachFormWritesItsBytesAndReadsThemBack) {
    for (const Form& f : forms()) {
        SCOPED_TRACE(f.what);
        Bytes out;
        ByteWriter w(out);
        f.write(w);
        EXPECT_EQ(out, f.bytes);
        ByteReader r(f.bytes);
        EXPECT_TRUE(f.reads_back(r));
        // `done()` must hold after a complete read; the failure tests below need it to be false.
        EXPECT_TRUE(r.done());
    }
}

TEST(ByteCodec, EachFormCutShortIsUnexpectedEnd) {
    for (const Form& f : forms()) {
        // Runs over every proper prefix, the empty one included. 300 cut to one byte leaves 0xAC,
        // whose top bit promises another byte: that has to count as missing input, not as a bad
        // varint.
        for (std::size_t n = 0; n < f.bytes.size(); ++n) {
            SCOPED_TRACE(std::string(f.what) + " cut to " + std::to_string(n));
            const Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            ByteReader r(cut);
            (void)f.reads_back(r);
            EXPECT_EQ(r.error(), CodecError::UnexpectedEnd);
            EXPECT_FALSE(r.done());
        }
    }
}

TEST(ByteCodec, MalformedInputFailsAndTheFirstFailureSticks) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<void(ByteReader&)> read;
        CodecError error;
    };
    // Varints fail by length or by value. 80 80 80 00 is only zero but exceeds the three bytes a
    // u16 may take; FF FF 04 is 81919, past 65535. The fifth byte of a u32 has room for four bits,
    // so 16 is too much, and the tenth of a u64 for one, so 2 is. The count of 2^40 must be
    // compared at full width: cut to 32 bits it would be 0 and pass as empty.
    const Case cases[] = {
        {"u16 varint of four bytes",
         {0x80, 0x80, 0x80, 0x00},
         [](ByteReader& r) { (void)r.varint_u16(); },
         CodecError::BadVarint},
        {"u16 varint past 16 bits",
         {0xFF, 0xFF, 0x04},
         [](ByteReader& r) { (void)r.varint_u16(); },
         CodecError::BadVarint},
        {"u32 varint last byte 16",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x10},
         [](ByteReader& r) { (void)r.varint_u32(); },
         CodecError::BadVarint},
        {"u64 varint of eleven bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},
         [](ByteReader& r) { (void)r.varint_u64(); },
         CodecError::BadVarint},
        {"u64 varint last byte 2",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
         [](ByteReader& r) { (void)r.varint_u64(); },
         CodecError::BadVarint},
        {"count of 3 with 2 left",
         {3, 'a', 'b'},
         [](ByteReader& r) { (void)r.counted(); },
         CodecError::UnexpectedEnd},
        {"count of 2^40",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 'a'},
         [](ByteReader& r) { (void)r.counted(); },
         CodecError::UnexpectedEnd},
        {"array past the end",
         {1, 2, 3},
         [](ByteReader& r) { (void)r.array<4>(); },
         CodecError::UnexpectedEnd},
        {"bad varint, then reads past the end",
         {0xFF, 0xFF, 0x04},
         [](ByteReader& r) {
             (void)r.varint_u16();
             (void)r.u64_be();
         },
         CodecError::BadVarint},
        {"end, then a bad varint",
         {0x80},
         [](ByteReader& r) {
             (void)r.u16_be();
             (void)r.varint_u16();
         },
         CodecError::UnexpectedEnd},
        {"rejected by the caller",
         {1, 2},
         [](ByteReader& r) {
             // Lets a caller turn down well-formed bytes through the same error state; the
             // `rest()` that follows must not clear it.
             r.fail(CodecError::Rejected);
             (void)r.rest();
         },
         CodecError::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader r(c.bytes);
        c.read(r);
        // In the rows with two reads, the second would fail in another way, so this shows that the
        // earlier error isn't overwritten.
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(r.done());
    }
}

// Asking for five bytes of four fails although all four are still there. If later reads went on
// regardless, `u8()` would give 1; zero and empty results show that a failed reader hands out no
// input, so callers must check the error to tell them from real zeros.
TEST(ByteCodec, AFailedReaderYieldsNothing) {
    const Bytes bytes{1, 2, 3, 4};
    ByteReader r(bytes);
    (void)r.array<5>();
    EXPECT_EQ(r.u8(), 0);
    EXPECT_TRUE(r.rest().empty());
    EXPECT_EQ(r.array<2>(), (std::array<std::uint8_t, 2>{}));
}

}  // namespace
}  // namespace veltrock::p2p
