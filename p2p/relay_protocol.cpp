#include "p2p/relay_protocol.h"

#include <cstring>
#include <string_view>

namespace veltrock::p2p::proto {

namespace {

class Writer {
  public:
    explicit Writer(Kind kind) {
        out_.assign(kMagic.begin(), kMagic.end());
        out_.push_back(static_cast<std::uint8_t>(kind));
    }
    Writer& bytes(std::span<const std::uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    Writer& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Writer& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
    Writer& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Writer& u64(std::uint64_t v) { return u32(v >> 32).u32(v & 0xffffffffu); }
    Writer& addresses(const std::vector<Address>& list) {
        std::size_t n = 0;
        for (const auto& a : list)
            if (a.address().is_v4() && n < kMaxAddresses) ++n;
        u8(static_cast<std::uint8_t>(n));
        std::size_t written = 0;
        for (const auto& a : list) {
            if (!a.address().is_v4() || written == n) continue;
            bytes(a.address().to_v4().to_bytes());
            u16(a.port());
            ++written;
        }
        return *this;
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

class Reader {
  public:
    Reader(std::span<const std::uint8_t> in, Kind kind) : in_(in) {
        ok_ = is_control_packet(in_) && in_[kHeaderSize - 1] == static_cast<std::uint8_t>(kind);
        pos_ = kHeaderSize;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> a{};
        if (need(N)) {
            std::memcpy(a.data(), in_.data() + pos_, N);
            pos_ += N;
        }
        return a;
    }
    std::uint8_t u8() { return need(1) ? in_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
    std::uint32_t u32() { return (std::uint32_t{u16()} << 16) | u16(); }
    std::uint64_t u64() { return (std::uint64_t{u32()} << 32) | u32(); }
    std::vector<Address> addresses() {
        std::vector<Address> list;
        std::size_t n = u8();
        if (n > kMaxAddresses) ok_ = false;
        for (std::size_t i = 0; ok_ && i < n; ++i) {
            auto ip = array<4>();
            std::uint16_t port = u16();
            if (ok_) list.emplace_back(asio::ip::address_v4(ip), port);
        }
        return list;
    }
    std::span<const std::uint8_t> rest() {
        auto r = ok_ ? in_.subspan(pos_) : std::span<const std::uint8_t>{};
        pos_ = in_.size();
        return r;
    }
    void skip_rest() { pos_ = in_.size(); }
    bool done() const { return ok_ && pos_ == in_.size(); }

  private:
    bool need(std::size_t n) {
        if (!ok_ || in_.size() - pos_ < n) ok_ = false;
        return ok_;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = false;
};

template <typename T>
std::optional<T> finish(Reader& r, T value) {
    if (!r.done()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Kind> kind_of(std::span<const std::uint8_t> packet) {
    if (!is_control_packet(packet)) return std::nullopt;
    const std::uint8_t k = packet[kHeaderSize - 1];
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

std::vector<std::uint8_t> registration_message(const PublicKey& key, const Nonce& nonce,
                                               const std::vector<Address>& addresses) {
    static constexpr std::string_view label = "veltrock relay registration v1";
    Writer w(Kind::Register);
    w.bytes({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
    w.bytes(nonce).bytes(key).addresses(addresses);
    return w.take();
}

std::vector<std::uint8_t> encode(const Hello& m) {
    auto out = Writer(Kind::Hello).bytes(m.key).take();
    out.resize(kHelloSize, 0);
    return out;
}
std::vector<std::uint8_t> encode(const Challenge& m) {
    return Writer(Kind::Challenge).bytes(m.nonce).take();
}
std::vector<std::uint8_t> encode(const Register& m) {
    return Writer(Kind::Register)
        .bytes(m.key)
        .bytes(m.nonce)
        .addresses(m.addresses)
        .bytes(m.signature)
        .take();
}
std::vector<std::uint8_t> encode(const Registered& m) {
    return Writer(Kind::Registered).u16(m.ttl_seconds).take();
}
std::vector<std::uint8_t> encode(const Refused& m) {
    return Writer(Kind::Refused).u8(static_cast<std::uint8_t>(m.reason)).take();
}
std::vector<std::uint8_t> encode(const Lookup& m) {
    return Writer(Kind::Lookup).bytes(m.target).u32(m.id).take();
}
std::vector<std::uint8_t> encode(const LookupResult& m) {
    return Writer(Kind::LookupResult)
        .bytes(m.target)
        .u32(m.id)
        .u8(m.found ? 1 : 0)
        .addresses(m.addresses)
        .take();
}
std::vector<std::uint8_t> encode(const Punch& m) {
    return Writer(Kind::Punch).bytes(m.from).addresses(m.addresses).take();
}
std::vector<std::uint8_t> encode(const Probe& m) {
    return Writer(Kind::Probe).bytes(m.target).bytes(m.from).u64(m.nonce).take();
}
std::vector<std::uint8_t> encode(const ProbeAck& m) {
    return Writer(Kind::ProbeAck).bytes(m.responder).u64(m.nonce).take();
}
std::vector<std::uint8_t> encode(const LanQuery& m) {
    return Writer(Kind::LanQuery).bytes(m.target).take();
}
std::vector<std::uint8_t> encode(const LanAnnounce& m) {
    return Writer(Kind::LanAnnounce).bytes(m.key).u16(m.port).take();
}

void write_relay_header(std::uint8_t* out, Kind kind, const PublicKey& key) {
    std::memcpy(out, kMagic.data(), kMagic.size());
    out[kHeaderSize - 1] = static_cast<std::uint8_t>(kind);
    std::memcpy(out + kHeaderSize, key.data(), key.size());
}

std::optional<Hello> decode_hello(std::span<const std::uint8_t> in) {
    if (in.size() != kHelloSize) return std::nullopt;
    Reader r(in, Kind::Hello);
    Hello m{r.array<32>()};
    r.skip_rest();
    return finish(r, m);
}
std::optional<Challenge> decode_challenge(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Challenge);
    Challenge m{r.array<32>()};
    return finish(r, m);
}
std::optional<Register> decode_register(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Register);
    Register m;
    m.key = r.array<32>();
    m.nonce = r.array<32>();
    m.addresses = r.addresses();
    m.signature = r.array<64>();
    return finish(r, std::move(m));
}
std::optional<Registered> decode_registered(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Registered);
    Registered m{r.u16()};
    return finish(r, m);
}
std::optional<Refused> decode_refused(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Refused);
    Refused m{static_cast<RefuseReason>(r.u8())};
    return finish(r, m);
}
std::optional<Lookup> decode_lookup(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Lookup);
    Lookup m;
    m.target = r.array<32>();
    m.id = r.u32();
    return finish(r, m);
}
std::optional<LookupResult> decode_lookup_result(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::LookupResult);
    LookupResult m;
    m.target = r.array<32>();
    m.id = r.u32();
    m.found = r.u8() != 0;
    m.addresses = r.addresses();
    return finish(r, std::move(m));
}
std::optional<Punch> decode_punch(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Punch);
    Punch m;
    m.from = r.array<32>();
    m.addresses = r.addresses();
    return finish(r, std::move(m));
}
std::optional<Relayed> decode_relayed(std::span<const std::uint8_t> in, Kind kind) {
    if (kind != Kind::RelaySend && kind != Kind::RelayRecv) return std::nullopt;
    Reader r(in, kind);
    Relayed m;
    m.key = r.array<32>();
    m.payload = r.rest();
    if (!r.done() || m.payload.empty()) return std::nullopt;
    return m;
}
std::optional<Probe> decode_probe(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::Probe);
    Probe m;
    m.target = r.array<32>();
    m.from = r.array<32>();
    m.nonce = r.u64();
    return finish(r, m);
}
std::optional<ProbeAck> decode_probe_ack(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::ProbeAck);
    ProbeAck m;
    m.responder = r.array<32>();
    m.nonce = r.u64();
    return finish(r, m);
}
std::optional<LanQuery> decode_lan_query(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::LanQuery);
    LanQuery m{r.array<32>()};
    return finish(r, m);
}
std::optional<LanAnnounce> decode_lan_announce(std::span<const std::uint8_t> in) {
    Reader r(in, Kind::LanAnnounce);
    LanAnnounce m;
    m.key = r.array<32>();
    m.port = r.u16();
    return finish(r, m);
}

}  // namespace veltrock::p2p::proto
