// libFuzzer target: decode_wire_msg and read_frame on arbitrary bytes. A message that decodes must
// survive encoding and decoding again unchanged.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "net/frame.h"
#include "net/tests/memory_stream.h"
#include "net/tests/run_awaitable.h"

namespace {

using namespace veltrock::net;

void check_round_trip(std::span<const std::uint8_t> bytes) {
    const DecodeResult first = decode_wire_msg(bytes);
    const WireMsg* msg = std::get_if<WireMsg>(&first);
    if (!msg) return;
    const DecodeResult again = decode_wire_msg(encode_wire_msg(*msg));
    const WireMsg* msg2 = std::get_if<WireMsg>(&again);
    // Messages are compared, not bytes, since the input may hold bytes after the message that
    // encoding does not reproduce. The abort is what libFuzzer reports as a crash.
    if (!msg2 || !(*msg2 == *msg)) std::abort();
}

asio::awaitable<void> read_all_frames(RecvStream& in) {
    try {
        // Ends by exception: each pass takes at least the four prefix bytes, so a finite input
        // runs out.
        for (;;) {
            const WireMsg msg = co_await read_frame(in);
            (void)msg;
        }
    } catch (const FrameError&) {
    } catch (const std::system_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_round_trip(bytes);
    // The same input is read again as a stream, where its first four bytes are a length.
    test::MemoryRecvStream in(Bytes(bytes.begin(), bytes.end()));
    test::run(read_all_frames(in));
    return 0;
}
