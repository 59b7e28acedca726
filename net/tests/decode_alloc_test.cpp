// Forged list counts must not turn into allocations. This file replaces the global allocator of
// the test program with one that can report the largest single request.
#include <gtest/gtest.h>

#include "bench/alloc_counter.h"
#include "hex.h"
#include "net/wire.h"

namespace veltrock::net {
namespace {

std::size_t largest_allocation_while_decoding(const Bytes& bytes, DecodeResult& out) {
    bench::g_largest = 0;
    bench::g_watching = true;
    out = decode_wire_msg(bytes);
    bench::g_watching = false;
    return bench::g_largest;
}

TEST(DecodeAllocation, HugeCountsReserveNothing) {
    const char* cases[] = {
        "0D 01 05 80 80 80 80 80 20 00 00 00",                 // InputBatch inputs
        "01 80 80 80 80 80 20 00 00 00",                       // Lobby names
        "0A 00 80 80 80 80 80 20 00 00 00",                    // InputLog ticks
        "0A 00 01 80 80 80 80 80 20 00 00 00",                 // InputLog, inner list
        "0B 00 80 80 80 80 80 20 00 00 00",                    // JoinState events
        "0B 00 00 00 00 00 00 FF FF FF FF FF FF FF FF FF 01",  // JoinState pending, 2^64 - 1
    };
    for (const char* c : cases) {
        DecodeResult r;
        const std::size_t largest = largest_allocation_while_decoding(test::hex(c), r);
        ASSERT_TRUE(std::holds_alternative<DecodeError>(r)) << c;
        EXPECT_EQ(std::get<DecodeError>(r), DecodeError::UnexpectedEnd) << c;
        EXPECT_LT(largest, 256u) << c;
    }
}

TEST(DecodeAllocation, UpFrontReservationIsOneMebibyteAtMost) {
    // A count that the bytes left could meet, and a first element that fails at once: the
    // reservation is all that is ever allocated.
    const std::size_t count = 1 << 20;
    Bytes bytes = test::hex("01");
    write_varint_u64(bytes, count);
    bytes.resize(bytes.size() + count, 0xFF);  // ten 0xFF bytes are no length
    DecodeResult r;
    const std::size_t largest = largest_allocation_while_decoding(bytes, r);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
    EXPECT_EQ(std::get<DecodeError>(r), DecodeError::BadVarint);
    EXPECT_LE(largest, std::size_t{1} << 20);
    EXPECT_GE(largest, (std::size_t{1} << 20) - sizeof(std::string));
}

}  // namespace
}  // namespace veltrock::net
