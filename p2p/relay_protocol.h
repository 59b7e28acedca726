// Datagrams between endpoints and relay servers, and the endpoint-to-endpoint probes that find a
// direct path. They share a UDP socket with QUIC, so each one is dressed as a QUIC long-header
// packet of a version no QUIC implementation speaks ("VRLY"), followed by its kind byte. (The
// fixed bit can't tell them apart: peers may grease it.)
#pragma once

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/key.h"

namespace veltrock::p2p::proto {

using Address = asio::ip::udp::endpoint;
using Nonce = std::array<std::uint8_t, 32>;

enum class Kind : std::uint8_t {
    Hello = 0x01,         // endpoint -> relay: please challenge this key
    Challenge = 0x02,     // relay -> endpoint
    Register = 0x03,      // endpoint -> relay: signed answer to the challenge
    Registered = 0x04,    // relay -> endpoint
    Refused = 0x05,       // relay -> endpoint
    Lookup = 0x06,        // endpoint -> relay: where is this key?
    LookupResult = 0x07,  // relay -> endpoint
    Punch = 0x08,         // relay -> endpoint: someone wants to reach you, send toward them
    RelaySend = 0x09,     // endpoint -> relay: forward this QUIC packet to a key
    RelayRecv = 0x0a,     // relay -> endpoint: a QUIC packet forwarded from a key
    Probe = 0x10,         // endpoint -> endpoint: are you this key?
    ProbeAck = 0x11,      // endpoint -> endpoint
    LanQuery = 0x18,      // endpoint -> local discovery ports: who has this key?
    LanAnnounce = 0x19,   // endpoint -> endpoint: this key listens on this port
};

enum class RefuseReason : std::uint8_t {
    Malformed = 1,
    UnknownChallenge = 2,  // no such challenge for this key and address, or already used
    BadSignature = 3,
    Full = 4,
    NotRegistered = 5,
};

constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kHelloSize = 64;  // padded so that no answer is larger than its request
constexpr std::array<std::uint8_t, 5> kMagic{0x80, 'V', 'R', 'L', 'Y'};
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kRelayHeaderSize = kHeaderSize + 32;

inline bool is_control_packet(std::span<const std::uint8_t> packet) {
    return packet.size() >= kHeaderSize && std::equal(kMagic.begin(), kMagic.end(), packet.begin());
}
inline bool is_quic_packet(std::span<const std::uint8_t> packet) {
    return !packet.empty() && !is_control_packet(packet);
}
[[nodiscard]] std::optional<Kind> kind_of(std::span<const std::uint8_t> packet);

struct Hello {
    PublicKey key;
};
struct Challenge {
    Nonce nonce;
};
struct Register {
    PublicKey key;
    Nonce nonce;
    std::vector<Address> addresses;  // the addresses the endpoint announces (IPv4)
    Signature signature;
};
struct Registered {
    std::uint16_t ttl_seconds;
};
struct Refused {
    RefuseReason reason;
};
struct Lookup {
    PublicKey target;
    std::uint32_t id;
};
struct LookupResult {
    PublicKey target;
    std::uint32_t id;
    bool found;
    std::vector<Address> addresses;  // observed address first, then the announced ones
};
struct Punch {
    PublicKey from;
    std::vector<Address> addresses;
};
struct Relayed {
    PublicKey key;  // destination in RelaySend, source in RelayRecv
    std::span<const std::uint8_t> payload;
};
struct Probe {
    PublicKey target;
    PublicKey from;
    std::uint64_t nonce;
};
struct ProbeAck {
    PublicKey responder;
    std::uint64_t nonce;
};
struct LanQuery {
    PublicKey target;
};
struct LanAnnounce {
    PublicKey key;
    std::uint16_t port;
};

// The bytes a registration signs: a context label, the relay's nonce, the key, the addresses.
std::vector<std::uint8_t> registration_message(const PublicKey& key, const Nonce& nonce,
                                               const std::vector<Address>& addresses);

std::vector<std::uint8_t> encode(const Hello&);
std::vector<std::uint8_t> encode(const Challenge&);
std::vector<std::uint8_t> encode(const Register&);
std::vector<std::uint8_t> encode(const Registered&);
std::vector<std::uint8_t> encode(const Refused&);
std::vector<std::uint8_t> encode(const Lookup&);
std::vector<std::uint8_t> encode(const LookupResult&);
std::vector<std::uint8_t> encode(const Punch&);
std::vector<std::uint8_t> encode(const Probe&);
std::vector<std::uint8_t> encode(const ProbeAck&);
std::vector<std::uint8_t> encode(const LanQuery&);
std::vector<std::uint8_t> encode(const LanAnnounce&);
// Writes the 33-byte header of a RelaySend or RelayRecv in front of a payload.
void write_relay_header(std::uint8_t* out, Kind kind, const PublicKey& key);

// Each decoder returns nothing unless the packet is exactly a well-formed message of its kind.
[[nodiscard]] std::optional<Hello> decode_hello(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Challenge> decode_challenge(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Register> decode_register(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Registered> decode_registered(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Refused> decode_refused(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Lookup> decode_lookup(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<LookupResult> decode_lookup_result(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Punch> decode_punch(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<Relayed> decode_relayed(std::span<const std::uint8_t>, Kind kind);
[[nodiscard]] std::optional<Probe> decode_probe(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<ProbeAck> decode_probe_ack(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<LanQuery> decode_lan_query(std::span<const std::uint8_t>);
[[nodiscard]] std::optional<LanAnnounce> decode_lan_announce(std::span<const std::uint8_t>);

}  // namespace veltrock::p2p::proto
