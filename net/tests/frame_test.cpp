/*
 * Checks that messages travel as frames, a four-byte little-endian length followed by the encoded
 * message, and that a message goes out as a datagram only when it fits the connection. The tests
 * write into an in-memory stream, feed those bytes or hand-built damaged ones to an in-memory
 * receiver, and compare the message, the error and the number of bytes consumed. framed gives what
 * the real writer produces, while frame_of builds a prefix that need not match its payload.
 */
#include "net/frame.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "memory_stream.h"
#include "run_awaitable.h"

namespace veltrock::net {
namespace {

using test::hex;
using test::MemoryRecvStream;
using test::MemorySendStream;
using test::run;
using test::to_hex;

Bytes framed(const WireMsg& msg) {
    MemorySendStream out;
    run(write_frame(out, msg));
    return out.written;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Length prefix n, then `payload`.
Bytes frame_of(std::uint32_t n, const Bytes& payload) {
    // Written by hand, so that the reader is tested apart from the writer; n is not checked
    // against the payload's size.
    Bytes b = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A Refused message whose encoding is exactly `size` bytes (size >= 4 + 2^14).
WireMsg::Refused refused_of_size(std::size_t size) {
    // One byte of tag and three of varint length make the 4: a varint has three bytes from 2^14 up
    // to 2^21 - 1, so 2^20 - 4 letters encode to 2^20 bytes.
    return {std::string(size - 4, 'a')};
}

TEST(Frames, WriteIsLittleEndianLengthThenPayload) {
    MemorySendStream out;
    run(write_frame(out, WireMsg::Removed{}));
    EXPECT_EQ(to_hex(out.written), "01 00 00 00 09");
    EXPECT_EQ(out.writes, 1);  // prefix and payload together
    // The payload is tag 00, text length 03, the letters 41 6E 61 and the number 09: six bytes,
    // hence the prefix 06.
    EXPECT_EQ(to_hex(framed(WireMsg::Join{"Ana", 9})), "06 00 00 00 00 03 41 6E 61 09");
}

TEST(Frames, WriteFailsWithTheStreamError) {
    MemorySendStream out;
    out.fail_writes();
    EXPECT_THROW(run(write_frame(out, WireMsg::Ping{1})), std::system_error);
}

TEST(Frames, LargestLengthIsAccepted) {
    const WireMsg msg = refused_of_size(MAX_FRAME_LEN);
    const Bytes bytes = framed(msg);
    ASSERT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 4)), "00 00 10 00");
    MemoryRecvStream in(bytes);
    EXPECT_EQ(run(read_frame(in)), msg);
    EXPECT_EQ(in.consumed(), bytes.size());
}

TEST(Frames, OneByteLongerIsRefusedBeforeItsPayload) {
    const Bytes bytes = framed(refused_of_size(MAX_FRAME_LEN + 1));
    ASSERT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 4)), "01 00 10 00");
    MemoryRecvStream in(bytes);
    try {
        run(read_frame(in));
        FAIL() << "read";
    } catch (const FrameError& e) {
        EXPECT_EQ(e.kind(), FrameError::Kind::TooBig);
        EXPECT_STREQ(e.what(), "frame too big");
    }
    // Only the prefix is gone from the stream: the length is judged before the payload is touched.
    EXPECT_EQ(in.consumed(), 4u);
}

TEST(Frames, MaximalLengthPrefixIsRefused) {
    // A reader that added the prefix size in 32 bits would wrap here, as 0xFFFFFFFF + 4 is 3, and
    // take the length for a small one.
    MemoryRecvStream in(hex("FF FF FF FF 09"));
    EXPECT_THROW(run(read_frame(in)), FrameError);
    EXPECT_EQ(in.consumed(), 4u);
}

TEST(Frames, ZeroLengthIsAnIncompleteMessage) {
    // The Ping behind the empty frame is bait: a reader that went on to it for a message would
    // consume more than 4 bytes.
    MemoryRecvStream in(concat({frame_of(0, {}), framed(WireMsg::Ping{7})}));
    try {
        run(read_frame(in));
        FAIL() << "read";
    } catch (const FrameError& e) {
        EXPECT_EQ(e.kind(), FrameError::Kind::Decode);
        EXPECT_EQ(e.decode_error(), DecodeError::UnexpectedEnd);
    }
    EXPECT_EQ(in.consumed(), 4u);
}

TEST(Frames, UndecodablePayloadFailsWithItsDecodeError) {
    MemoryRecvStream in(frame_of(1, hex("0E")));
    try {
        run(read_frame(in));
        FAIL() << "read";
    } catch (const FrameError& e) {
        EXPECT_EQ(e.decode_error(), DecodeError::BadVariant);
    }
}

TEST(Frames, BackToBackWithSlackInTheFirst) {
    // Removed needs only the tag 09 of its three bytes; AA BB must be dropped with their frame, or
    // the next read would take them for the start of a length.
    MemoryRecvStream in(concat(
        {frame_of(3, hex("09 AA BB")), framed(WireMsg::Ping{300}), framed(WireMsg::Closing{})}));
    EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Removed{}));
    EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Ping{300}));
    EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Closing{}));
}

// A batch is its frames as each would be written alone, in order, and reads back as them.
TEST(Frames, ABatchIsItsFramesBackToBack) {
    FrameBatch batch;
    EXPECT_TRUE(batch.empty());
    batch.add(WireMsg::Ping{300});
    EXPECT_EQ(to_hex(batch.bytes()), to_hex(framed(WireMsg::Ping{300})));
    batch.add(WireMsg::Join{"ann", 9});
    batch.add(WireMsg::Closing{});
    const Bytes alone = concat({framed(WireMsg::Ping{300}), framed(WireMsg::Join{"ann", 9}),
                                framed(WireMsg::Closing{})});
    EXPECT_EQ(to_hex(batch.bytes()), to_hex(alone));
    EXPECT_EQ(batch.count(), 3u);
    EXPECT_EQ(batch.size(), alone.size());
    MemoryRecvStream in(batch.bytes());
    EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Ping{300}));
    EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Join{"ann", 9}));
    EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Closing{}));
}

TEST(Frames, StreamEndingInsideOrBetweenFramesFails) {
    const Bytes one = framed(WireMsg::Ping{300});
    struct Case {
        const char* what;
        Bytes bytes;
        int good_frames;
    };
    const Case cases[] = {
        {"empty stream", {}, 0},
        {"two length bytes", hex("03 00"), 0},
        {"payload cut", Bytes(one.begin(), one.end() - 1), 0},
        {"clean end between frames", concat({one, one}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryRecvStream in(c.bytes);
        for (int i = 0; i < c.good_frames; ++i)
            EXPECT_EQ(run(read_frame(in)), WireMsg(WireMsg::Ping{300}));
        // An end right between frames is an error too: after two whole Pings the third read finds
        // no prefix and throws.
        EXPECT_THROW(run(read_frame(in)), std::system_error);
    }
}

// Reports a chosen limit and nothing else; nullopt stands for a connection without datagrams, a
// different state from a limit of 0.
class FakeConnection : public DatagramConnection {
  public:
    explicit FakeConnection(std::optional<std::size_t> max) : max_(max) {}
    std::optional<std::size_t> max_datagram_size() const override { return max_; }

  private:
    std::optional<std::size_t> max_;
};

TEST(Datagrams, SizeRule) {
    const WireMsg msg = WireMsg::InputBatch{2, 100, std::vector<TickInput>(12)};
    // The edge cases are built from the real encoded size, so they stay on the edge if the
    // encoding changes.
    const Bytes bytes = encode_wire_msg(msg);
    struct Case {
        const char* what;
        std::optional<std::size_t> max;
        bool sent;
    };
    const Case cases[] = {
        {"exactly the maximum", bytes.size(), true},
        {"well below the maximum", 1200, true},
        {"one byte over", bytes.size() - 1, false},
        {"no datagrams", std::nullopt, false},
        {"maximum of zero", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Bytes> d = encode_datagram(FakeConnection(c.max), msg);
        ASSERT_EQ(d.has_value(), c.sent);
        if (d) {
            EXPECT_EQ(*d, bytes);  // the message alone, nothing added
        }
    }
}

}  // namespace
}  // namespace veltrock::net
