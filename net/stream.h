// What the wire layer needs of a transport: the two halves of a reliable byte stream and the
// datagram limit of a connection. The peer-to-peer endpoint's streams and connections implement
// these; tests implement them in memory.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace veltrock::net {

// The sending half of a stream. One writer at a time.
class SendStream {
  public:
    virtual ~SendStream() = default;
    // Completes once every byte has been taken by the stream; throws std::system_error otherwise.
    virtual asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// The receiving half of a stream.
class RecvStream {
  public:
    virtual ~RecvStream() = default;
    // Completes once `out` is filled; throws std::system_error on a read error or when the stream
    // ends first (a clean end included).
    virtual asio::awaitable<void> read_exact(std::span<std::uint8_t> out) = 0;
};

// The datagram side of a connection.
class DatagramConnection {
  public:
    virtual ~DatagramConnection() = default;
    // The largest datagram the connection can send now; nothing when datagrams are unavailable.
    virtual std::optional<std::size_t> max_datagram_size() const = 0;
};

}  // namespace veltrock::net
