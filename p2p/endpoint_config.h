// What an endpoint is made from, without the endpoint: its configuration, the relay addresses and
// their parsing, the tests' fault switches and the error type. Free of Asio, so that what only
// configures an endpoint (the network handle's settings) does not parse it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrock::p2p {

// Every failure of the endpoint, a connection or a stream; the text is meant to be shown.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RelayAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const RelayAddress&) const = default;
};

// Whether a host:port may name port 0 (a listener's "any free port").
enum class PortZero : std::uint8_t { Refused, Allowed };

// Parses host:port (an IPv6 host in brackets); nothing when the text is not that form.
[[nodiscard]] std::optional<RelayAddress> parse_host_port(std::string_view text,
                                                          PortZero zero = PortZero::Refused);

// Parses a comma-separated list of host:port (the form of GXR_RELAY). Blank entries are skipped;
// anything else that is not host:port with a port of 1 to 65535 throws Error naming the entry.
[[nodiscard]] std::vector<RelayAddress> parse_relay_list(std::string_view text);

// GXR_RELAY when it is set, else the build's default list (VELTROCK_DEFAULT_RELAYS).
std::vector<RelayAddress> default_relays();

// Fault injection for tests; an endpoint without them behaves normally.
struct TestSwitches {
    std::atomic<bool> block_direct{false};  // drop every packet to or from a non-relay address
    std::atomic<bool> drop_all{false};      // drop every packet: the endpoint vanishes
    // Drop about one outgoing QUIC packet in this many (0: none), as a lossy path would.
    std::atomic<std::uint32_t> drop_one_in{0};
    // Milliseconds a stream write's completion is held back after its data went out, as a loaded
    // machine may hold it: the peer can answer before the writer goes on.
    std::atomic<std::uint32_t> write_done_delay_ms{0};
};

constexpr std::uint16_t kDefaultLanPortBase = 47390;
constexpr std::uint16_t kDefaultLanPortCount = 16;

struct EndpointConfig {
    // ALPN labels accepted on incoming connections; empty: the endpoint accepts none.
    std::vector<std::string> alpns;
    // Relay servers; absent: default_relays(). Empty: local-network lookup instead.
    std::optional<std::vector<RelayAddress>> relays;
    // Whether the endpoint takes datagrams from its peers.
    bool datagrams = true;
    // The largest DATAGRAM frame it takes (frame header included); absent: the built-in limit.
    std::optional<std::uint64_t> max_datagram_frame;
    // How far past what a stream's reader has taken its peer may send, in bytes; absent: the
    // built-in window. A small one lets a test fill it with little data.
    std::optional<std::uint64_t> stream_window;
    // Keep all traffic on 127.0.0.1; absent: on when GXR_NET_LOOPBACK is set to 1 (the tests set
    // it).
    std::optional<bool> loopback_only;
    // Local-network lookup answers on the first free UDP port of this range.
    std::uint16_t lan_port_base = kDefaultLanPortBase;
    std::uint16_t lan_port_count = kDefaultLanPortCount;
    std::shared_ptr<TestSwitches> test;
};

}  // namespace veltrock::p2p
