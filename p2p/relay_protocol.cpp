/*
 * Turns control messages into datagrams and back. Each packet starts with kMagic and a kind byte,
 * followed by fields in a fixed order without tags, so an encode() and its decoder must change
 * together. Decoders read all their fields first and check the reader once at the end, which makes
 * a short, overlong or foreign packet come out as nullopt. registration_message() builds the bytes
 * that a Register's signature covers, which are not themselves sent.
 */
#include "p2p/relay_protocol.h"

#include <cstring>
#include <string_view>

#include "p2p/byte_codec.h"

namespace veltrock::p2p::proto {

namespace {

// A control packet's header; the caller appends the rest.
std::vector<std::uint8_t> start_packet(Kind kind) {
    std::vector<std::uint8_t> out;
    ByteWriter(out).bytes(kMagic).u8(static_cast<std::uint8_t>(kind));
    return out;
}

// The count byte precedes the entries, so a first pass finds how many will be written. Both passes
// must skip the same entries: with room to spare, a list of v4, v6, v4 gives a count of 2 and two
// entries.
ByteWriter& write_addresses(ByteWriter& w, const std::vector<Address>& list) {
    std::size_t n = 0;
    for (const auto& a : list)
        if (a.address().is_v4() && n < kMaxAddresses) ++n;
    w.u8(static_cast<std::uint8_t>(n));
    std::size_t written = 0;
    for (const auto& a : list) {
        if (!a.address().is_v4() || written == n) continue;
        w.bytes(a.address().to_v4().to_bytes()).u16_be(a.port());
        ++written;
    }
    return w;
}

// Past the header of a control packet of `kind`; failed at once for any other packet.
ByteReader open_packet(std::span<const std::uint8_t> in, Kind kind) {
    ByteReader r(in);
    // The kind byte is read only after is_control_packet() has accepted the packet.
    if (!is_control_packet(in) || in[kHeaderSize - 1] != static_cast<std::uint8_t>(kind))
        r.fail(CodecError::Rejected);
    (void)r.bytes(kHeaderSize);
    return r;
}

std::vector<Address> read_addresses(ByteReader& r) {
    std::vector<Address> list;
    const std::size_t n = r.u8();
    // The failed reader also keeps the loop below from running.
    if (n > kMaxAddresses) r.fail(CodecError::Rejected);
    for (std::size_t i = 0; r.ok() && i < n; ++i) {
        const auto ip = r.array<4>();
        const std::uint16_t port = r.u16_be();
        // Checked after the reads, so a truncated entry does not enter the list.
        if (r.ok()) list.emplace_back(asio::ip::address_v4(ip), port);
    }
    return list;
}

// The single check behind most decoders. It wants the packet used up, so a decoder must consume
// every byte, padding included, before calling it.
template <typename T>
std::optional<T> finish(const ByteReader& r, T value) {
    if (!r.done()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Kind> kind_of(std::span<const std::uint8_t> packet) {
    if (!is_control_packet(packet)) return std::nullopt;
    const std::uint8_t k = packet[kHeaderSize - 1];
    // Without a default, an unlisted byte falls through to nullopt. A new Kind has to be added
    // here to be recognised.
    switch (static_cast<Kind>(k)) {
        case Kind::Hello:
        case Kind::Challenge:
        case Kind::Register:
        case Kind::Registered:
        case Kind::Refused:
        case Kind::Lookup:
        case Kind::LookupResult:
        case Kind::Punch:
        case Kind::RelaySend:
        case Kind::RelayRecv:
        case Kind::Probe:
        case Kind::ProbeAck:
        case Kind::LanQuery:
        case Kind::LanAnnounce:
            return static_cast<Kind>(k);
    }
    return std::nullopt;
}

// Signer and verifier must both build these bytes here: the nonce comes before the key, the
// reverse of their order in the Register packet. The nonce ties the signature to one challenge,
// and the label ties it to this use of the key.
std::vector<std::uint8_t> registration_message(const PublicKey& key, const Nonce& nonce,
                                               const std::vector<Address>& addresses) {
    static constexpr std::string_view label = "veltrock relay registration v1";
    auto out = start_packet(Kind::Register);
    ByteWriter w(out);
    w.bytes({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
    write_addresses(w.bytes(nonce).bytes(key), addresses);
    return out;
}

std::vector<std::uint8_t> encode(const Hello& m) {
    auto out = start_packet(Kind::Hello);
    ByteWriter(out).bytes(m.key);
    // decode_hello() refuses any other size, so the zero padding is part of the format.
    out.resize(kHelloSize, 0);
    return out;
}
std::vector<std::uint8_t> encode(const Challenge& m) {
    auto out = start_packet(Kind::Challenge);
    ByteWriter(out).bytes(m.nonce);
    return out;
}
std::vector<std::uint8_t> encode(const Register& m) {
    auto out = start_packet(Kind::Register);
    ByteWriter w(out);
    // The signature goes last, behind the variable-length address list, and decode_register()
    // finds it by reading that list first.
    write_addresses(w.bytes(m.key).bytes(m.nonce), m.addresses).bytes(m.signature);
    return out;
}
std::vector<std::uint8_t> encode(const Registered& m) {
    auto out = start_packet(Kind::Registered);
    ByteWriter(out).u16_be(m.ttl_seconds);
    return out;
}
std::vector<std::uint8_t> encode(const Refused& m) {
    auto out = start_packet(Kind::Refused);
    ByteWriter(out).u8(static_cast<std::uint8_t>(m.reason));
    return out;
}
std::vector<std::uint8_t> encode(const Lookup& m) {
    auto out = start_packet(Kind::Lookup);
    ByteWriter(out).bytes(m.target).u32_be(m.id);
    return out;
}
std::vector<std::uint8_t> encode(const LookupResult& m) {
    auto out = start_packet(Kind::LookupResult);
    ByteWriter w(out);
    // The address list is written even when the peer was not found, because the decoder reads one
    // regardless; an empty list is a single zero byte.
    write_addresses(w.bytes(m.target).u32_be(m.id).u8(m.found ? 1 : 0), m.addresses);
    return out;
}
std::vector<std::uint8_t> encode(const Punch& m) {
    auto out = start_packet(Kind::Punch);
    ByteWriter w(out);
    write_addresses(w.bytes(m.from), m.addresses);
    return out;
}
std::vector<std::uint8_t> encode(const Probe& m) {
    auto out = start_packet(Kind::Probe);
    ByteWriter(out).bytes(m.target).bytes(m.from).u64_be(m.nonce);
    return out;
}
std::vector<std::uint8_t> encode(const ProbeAck& m) {
    auto out = start_packet(Kind::ProbeAck);
    ByteWriter(out).bytes(m.responder).u64_be(m.nonce);
    return out;
}
std::vector<std::uint8_t> encode(const LanQuery& m) {
    auto out = start_packet(Kind::LanQuery);
    ByteWriter(out).bytes(m.target);
    return out;
}
std::vector<std::uint8_t> encode(const LanAnnounce& m) {
    auto out = start_packet(Kind::LanAnnounce);
    ByteWriter(out).bytes(m.key).u16_be(m.port);
    return out;
}

// Writes into the caller's buffer, so a payload can follow without building a vector. `out` needs
// room for kHeaderSize plus the key, and the layout must stay the one decode_relayed() reads.
void write_relay_header(std::uint8_t* out, Kind kind, const PublicKey& key) {
    std::memcpy(out, kMagic.data(), kMagic.size());
    out[kHeaderSize - 1] = static_cast<std::uint8_t>(kind);
    std::memcpy(out + kHeaderSize, key.data(), key.size());
}

std::optional<Hello> decode_hello(std::span<const std::uint8_t> in) {
    // The exact size is required, but the padding is skipped without a look at its content.
    if (in.size() != kHelloSize) return std::nullopt;
    ByteReader r = open_packet(in, Kind::Hello);
    Hello m{r.array<32>()};
    (void)r.rest();
    return finish(r, m);
}
std::optional<Challenge> decode_challenge(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Challenge);
    Challenge m{r.array<32>()};
    return finish(r, m);
}
// Parses only: the caller has to check the signature against registration_message().
std::optional<Register> decode_register(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Register);
    Register m;
    // The key and the nonce are both 32 bytes, so reading them in the wrong order would still
    // decode without an error.
    m.key = r.array<32>();
    m.nonce = r.array<32>();
    m.addresses = read_addresses(r);
    m.signature = r.array<64>();
    return finish(r, std::move(m));
}
std::optional<Registered> decode_registered(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Registered);
    // A lifetime of zero is accepted here; RelayClient::on_registered() raises it to its minimum.
    Registered m{r.u16_be()};
    return finish(r, m);
}
std::optional<Refused> decode_refused(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Refused);
    // The byte is not checked against the known reasons. RelayClient::refusal() gives up on any
    // value it does not handle and logs the number.
    Refused m{static_cast<RefuseReason>(r.u8())};
    return finish(r, m);
}
std::optional<Lookup> decode_lookup(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Lookup);
    Lookup m;
    m.target = r.array<32>();
    m.id = r.u32_be();
    return finish(r, m);
}
std::optional<LookupResult> decode_lookup_result(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::LookupResult);
    LookupResult m;
    m.target = r.array<32>();
    m.id = r.u32_be();
    // Any nonzero byte counts as found, though encode() writes 1.
    m.found = r.u8() != 0;
    m.addresses = read_addresses(r);
    return finish(r, std::move(m));
}
std::optional<Punch> decode_punch(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Punch);
    Punch m;
    m.from = r.array<32>();
    m.addresses = read_addresses(r);
    return finish(r, std::move(m));
}
std::optional<Relayed> decode_relayed(std::span<const std::uint8_t> in, Kind kind) {
    // One layout serves both directions, so the caller names the kind; others are turned away
    // before open_packet() would accept them.
    if (kind != Kind::RelaySend && kind != Kind::RelayRecv) return std::nullopt;
    ByteReader r = open_packet(in, kind);
    Relayed m;
    m.key = r.array<32>();
    m.payload = r.rest();
    // A relayed packet without a payload is rejected, which finish() alone would let through.
    if (!r.done() || m.payload.empty()) return std::nullopt;
    return m;
}
std::optional<Probe> decode_probe(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::Probe);
    Probe m;
    // Target before sender, as encode() writes them: two keys of equal size, so a swap would go
    // unnoticed.
    m.target = r.array<32>();
    m.from = r.array<32>();
    m.nonce = r.u64_be();
    return finish(r, m);
}
std::optional<ProbeAck> decode_probe_ack(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::ProbeAck);
    ProbeAck m;
    m.responder = r.array<32>();
    m.nonce = r.u64_be();
    return finish(r, m);
}
std::optional<LanQuery> decode_lan_query(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::LanQuery);
    LanQuery m{r.array<32>()};
    return finish(r, m);
}
std::optional<LanAnnounce> decode_lan_announce(std::span<const std::uint8_t> in) {
    ByteReader r = open_packet(in, Kind::LanAnnounce);
    LanAnnounce m;
    m.key = r.array<32>();
    // The packet carries a port but no IP address, so the receiver has to learn the address some
    // other way.
    m.port = r.u16_be();
    return finish(r, m);
}

}  // namespace veltrock::p2p::proto
