// The peer-to-peer QUIC endpoint: one UDP socket, one Ed25519 identity, connections to other
// endpoints found by key (through relay servers, hole punching, or the local network).
//
// Every operation is an Asio awaitable and may be used from any executor; internally an endpoint
// and all its connections live on one strand, since ngtcp2 is not thread-safe.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/endpoint_config.h"
#include "p2p/key.h"

namespace veltrock::p2p {

namespace detail {
struct StreamState;
struct ConnOwner;
struct EndpointOwner;
}  // namespace detail

// What an endpoint holds and has turned away, for tests and benchmarks.
struct EndpointStats {
    std::size_t lan_entries = 0;       // keys heard on the local network
    std::size_t half_open = 0;         // incoming connections whose handshake is not done
    std::uint64_t retries_sent = 0;    // Initials answered with an address-validation Retry
    std::uint64_t initials_dropped = 0;  // Initials turned away by a limit
    std::uint64_t quic_packets_sent = 0;  // to peers, direct or through a relay
    std::uint64_t quic_bytes_sent = 0;    // of those packets, relay headers left out
};

struct ConnectOptions {
    std::chrono::milliseconds timeout{30000};
    // Dial this address directly instead of looking the key up (the key is still checked).
    std::optional<asio::ip::udp::endpoint> address;
};

struct CloseInfo {
    enum class Origin { Local, Peer, Lost };
    Origin origin = Origin::Lost;
    bool application = false;  // the code is an application code (else a QUIC transport code)
    std::uint64_t code = 0;
    std::string reason;
};

enum class ReadStatus {
    Complete,  // all requested bytes were read
    Ended,     // the peer finished the stream before that many bytes came; nothing was consumed
    Reset,     // the peer reset the stream or the connection is gone; nothing was consumed
};

// Handles are cheap to copy; a default-constructed one is empty and only fit to be assigned to.
class Stream {
  public:
    Stream() = default;
    // Completes when every byte has been handed to the connection; throws Error when the stream or
    // the connection is gone.
    asio::awaitable<void> write_all(std::span<const std::uint8_t> bytes);
    // Ends the sending half after the bytes written so far.
    asio::awaitable<void> finish();
    // Reads exactly out.size() bytes. All or nothing: an abandoned read consumes nothing.
    asio::awaitable<ReadStatus> read_exact(std::span<std::uint8_t> out);
    std::int64_t id() const;

  private:
    friend class Connection;
    Stream(std::shared_ptr<detail::ConnOwner> conn, std::shared_ptr<detail::StreamState> state);
    std::shared_ptr<detail::ConnOwner> conn_;
    std::shared_ptr<detail::StreamState> state_;
};

// A connection whose handshake is done; the peer is authenticated. Copies share the connection,
// which is closed (code 0) when the last copy and its streams are gone.
class Connection {
  public:
    Connection() = default;
    // A new bidirectional stream; the peer sees it with its first bytes.
    asio::awaitable<Stream> open_bi();
    // The next stream the peer opened; throws Error once the connection is gone.
    asio::awaitable<Stream> accept_bi();
    // The largest datagram the peer takes now; absent when it takes none.
    std::optional<std::size_t> max_datagram_size() const;
    // Queues one datagram without waiting; false when it cannot be sent.
    bool send_datagram(std::span<const std::uint8_t> bytes);
    // As send_datagram, but the datagram waits for the caller's next stream write on this
    // connection and leaves in the same packet (room allowing) rather than in one of its own.
    // Anything else the connection sends before then takes it along too.
    bool send_datagram_with_next_write(std::span<const std::uint8_t> bytes);
    // The next datagram from the peer; throws Error once the connection is gone.
    asio::awaitable<std::vector<std::uint8_t>> read_datagram();
    // Closes with an application error code and reason, which the peer sees.
    void close(std::uint64_t code, std::string_view reason);
    // Completes when the connection has ended, telling how.
    asio::awaitable<CloseInfo> closed();
    const PublicKey& peer_key() const;
    const std::string& alpn() const;
    bool relayed() const;

  private:
    friend class Incoming;
    friend class Endpoint;
    explicit Connection(std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::ConnOwner> owner_;
};

// A connection attempt from a peer whose handshake is not yet done.
class Incoming {
  public:
    Incoming() = default;
    // Waits for the handshake; throws Error when it fails (nothing unauthenticated gets through).
    asio::awaitable<Connection> complete();

  private:
    friend class Endpoint;
    explicit Incoming(std::shared_ptr<detail::ConnOwner> owner);
    std::shared_ptr<detail::ConnOwner> owner_;
};

class Endpoint {
  public:
    Endpoint() = default;
    // Binds a UDP socket with a freshly generated key, on the calling coroutine's executor.
    static asio::awaitable<Endpoint> bind(EndpointConfig config);

    const PublicKey& public_key() const;
    std::uint16_t port() const;
    // Completes once a relay has confirmed a registration; at once when no relay is configured.
    asio::awaitable<void> relay_connected();
    // The next incoming connection, or nothing once the endpoint is closed.
    asio::awaitable<std::optional<Incoming>> accept();
    // Finds the peer by key and connects offering one ALPN label; throws Error on failure. The
    // peer must prove it holds `peer`.
    asio::awaitable<Connection> connect(const PublicKey& peer, std::string alpn,
                                        ConnectOptions options = {});
    // Closes every connection and the socket.
    asio::awaitable<void> close();
    asio::awaitable<EndpointStats> stats() const;

  private:
    explicit Endpoint(std::shared_ptr<detail::EndpointOwner> owner);
    std::shared_ptr<detail::EndpointOwner> owner_;
};

}  // namespace veltrock::p2p
