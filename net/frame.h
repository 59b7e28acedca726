// Messages on a reliable stream (length-prefixed frames) and as datagrams (one message each).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "net/stream.h"
#include "net/wire.h"

namespace veltrock::net {

// The largest payload a reader accepts (inclusive).
inline constexpr std::uint32_t MAX_FRAME_LEN = 0x100000;

// A frame that could not be taken: too long, or a payload that does not decode. Stream errors are
// the stream's own std::system_error.
class FrameError : public std::runtime_error {
  public:
    enum class Kind { TooBig, Decode };

    static FrameError too_big();
    [[nodiscard]] static FrameError decode(DecodeError e);

    Kind kind() const { return kind_; }
    // Set for Kind::Decode.
    std::optional<DecodeError> decode_error() const { return decode_error_; }

  private:
    FrameError(Kind kind, std::optional<DecodeError> e, const char* what);
    Kind kind_;
    std::optional<DecodeError> decode_error_;
};

// The payload length (u32 little-endian) and then the encoded message. The length is not checked
// against MAX_FRAME_LEN: keeping messages below it is the sender's business.
Bytes encode_frame(const WireMsg& msg);

// Frames for one write, in the order added. The first is kept as encoded, without a copy: most
// batches are one frame.
class FrameBatch {
  public:
    void add(const WireMsg& msg);
    std::size_t count() const { return count_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return count_ == 0; }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
    std::size_t count_ = 0;
};

// Writes encode_frame(msg) in one write.
asio::awaitable<void> write_frame(SendStream& stream, const WireMsg& msg);

// Reads the next frame and decodes its payload. A length above MAX_FRAME_LEN fails before any
// payload byte is read. Bytes after the message within the payload are skipped. Callers must not
// abandon a read midway and start another, or the stream loses its framing.
asio::awaitable<WireMsg> read_frame(RecvStream& stream);

// The message as one datagram, or nothing when the connection takes no datagrams or the message
// is larger than its current maximum. Never sends; a declined message is dropped, not streamed.
std::optional<Bytes> encode_datagram(const DatagramConnection& conn, const WireMsg& msg);

}  // namespace veltrock::net
