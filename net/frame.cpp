/*
 * Turns messages into length-prefixed frames and back. Writers go through encode_frame, singly or
 * gathered in a FrameBatch; read_frame takes the prefix, bounds it, then reads and decodes that
 * many bytes. Datagrams carry no prefix, since each holds one whole message.
 */
#include "net/frame.h"

#include <array>
#include <limits>

namespace veltrock::net {

FrameError::FrameError(Kind kind, std::optional<DecodeError> e, const char* what)
    : std::runtime_error(what), kind_(kind), decode_error_(e) {}

FrameError FrameError::too_big() {
    return FrameError(Kind::TooBig, std::nullopt, "frame too big");
}

FrameError FrameError::decode(DecodeError e) {
    return FrameError(Kind::Decode, e, to_string(e).data());
}

Bytes encode_frame(const WireMsg& msg) {
    const Bytes payload = encode_wire_msg(msg);
    // A length that does not fit the prefix would desynchronise the stream for good.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("message too long for a frame");
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes frame;
    frame.reserve(4 + payload.size());
    // Least significant byte first: a length of 258 goes out as 2, 1, 0, 0.
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<std::uint8_t>(n >> shift));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void FrameBatch::add(const WireMsg& msg) {
    // Encoded before the batch is touched, so a message that throws here leaves bytes_ and count_
    // as they were.
    Bytes frame = encode_frame(msg);
    if (bytes_.empty()) {
        bytes_ = std::move(frame);
    } else {
        bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    }
    ++count_;
}

asio::awaitable<void> write_frame(SendStream& stream, const WireMsg& msg) {
    // One write, so that the transport never sends the prefix in a packet of its own.
    const Bytes frame = encode_frame(msg);
    co_await stream.write_all(frame);
}

asio::awaitable<WireMsg> read_frame(RecvStream& stream) {
    std::array<std::uint8_t, 4> prefix{};
    co_await stream.read_exact(prefix);
    const std::uint32_t n = static_cast<std::uint32_t>(prefix[0]) |
                            (static_cast<std::uint32_t>(prefix[1]) << 8) |
                            (static_cast<std::uint32_t>(prefix[2]) << 16) |
                            (static_cast<std::uint32_t>(prefix[3]) << 24);
    // Checked before the allocation, so four bytes from the peer cannot demand a buffer of nearly
    // 4 GiB. The payload stays unread, so the stream is not at a frame boundary after this throw.
    if (n > MAX_FRAME_LEN) throw FrameError::too_big();
    Bytes payload(n);
    co_await stream.read_exact(payload);
    DecodeResult decoded = decode_wire_msg(payload);
    // The whole payload has been consumed by now, so unlike after too_big, the stream stands at
    // the next prefix.
    if (auto* e = std::get_if<DecodeError>(&decoded)) throw FrameError::decode(*e);
    co_return std::move(std::get<WireMsg>(decoded));
}

std::optional<Bytes> encode_datagram(const DatagramConnection& conn, const WireMsg& msg) {
    Bytes bytes = encode_wire_msg(msg);
    const std::optional<std::size_t> max = conn.max_datagram_size();
    if (!max || bytes.size() > *max) return std::nullopt;
    return bytes;
}

}  // namespace veltrock::net
