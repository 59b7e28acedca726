// A registered outsider that announces other people's addresses and looks a hosting endpoint up
// again and again: the probes the endpoint sends because of it, counted where they arrive, stay
// below what the outsider sent, and the announced addresses hear from it only a few times.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "p2p/endpoint.h"
#include "p2p/key.h"
#include "p2p/relay_protocol.h"
#include "p2p/tests/test_support.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {
namespace {

using Udp = asio::ip::udp;
constexpr std::size_t kVictims = proto::kMaxAddresses;
constexpr std::size_t kFew = 3;   // probes an announced address may get in a whole run
constexpr auto kSettle = 1500ms;  // longer than a punched probe session lasts

// A socket that counts the probes arriving at it; anything else is kept for the caller.
struct Counted {
    explicit Counted(asio::io_context& io)
        : socket(io, Udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        socket.non_blocking(true);
    }
    // Reads what is waiting; returns the first packet that is not a probe, if any.
    std::optional<std::vector<std::uint8_t>> drain() {
        std::optional<std::vector<std::uint8_t>> other;
        std::vector<std::uint8_t> buf(2048);
        for (int i = 0; i < 100000; ++i) {
            Udp::endpoint from;
            std::error_code ec;
            std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) break;
            std::span<const std::uint8_t> got(buf.data(), n);
            if (proto::kind_of(got) == proto::Kind::Probe) {
                ++probes;
                probe_bytes += n;
            } else if (!other) {
                other.emplace(got.begin(), got.end());
            }
        }
        return other;
    }
    Udp::socket socket;
    std::size_t probes = 0;
    std::size_t probe_bytes = 0;
};

// A key registered at the relay from its own socket, announcing the victims' addresses.
class Outsider {
  public:
    Outsider(asio::io_context& io, Udp::endpoint relay, const std::vector<Udp::endpoint>& announced)
        : own(io), relay_(relay), key_(SecretKey::generate()) {
        send(proto::encode(proto::Hello{key_.public_key()}));
        auto challenge = await([](auto& p) { return proto::decode_challenge(p); });
        if (!challenge) return;
        proto::Register reg{key_.public_key(), challenge->nonce, announced, {}};
        reg.signature = key_.sign(proto::registration_message(reg.key, reg.nonce, reg.addresses));
        send(proto::encode(reg));
        registered = await([](auto& p) { return proto::decode_registered(p); }).has_value();
    }
    void look_up(const PublicKey& target) {
        send(proto::encode(proto::Lookup{target, ++lookups_}));
        own.drain();
    }
    Counted own;
    bool registered = false;
    std::size_t bytes_sent = 0;

  private:
    void send(const std::vector<std::uint8_t>& packet) {
        own.socket.send_to(asio::buffer(packet), relay_);
        bytes_sent += packet.size();
    }
    template <typename Decode>
    auto await(Decode decode) -> decltype(decode(std::declval<std::vector<std::uint8_t>&>())) {
        decltype(decode(std::declval<std::vector<std::uint8_t>&>())) found;
        veltrock::testing::eventually(
            [&] {
                while (auto packet = own.drain()) {
                    if ((found = decode(*packet))) return true;
                }
                return false;
            },
            5s, 1ms);
        return found;
    }
    Udp::endpoint relay_;
    SecretKey key_;
    std::uint32_t lookups_ = 0;
};

struct Attack {
    const char* name;
    int lookups;
    std::chrono::microseconds interval;
    std::size_t victims;  // addresses announced
};

const Attack kAttacks[] = {
    {"one lookup", 1, 0us, kVictims},
    {"one lookup, nothing announced", 1, 0us, 0},
    {"a lookup every 50 ms", 40, 50000us, kVictims},
    {"a thousand lookups a second", 2000, 1000us, kVictims},
};

TEST(ProbeReflection, ProbesStayBelowWhatTheOutsiderSendsAndVictimsHearLittle) {
    IoPool pool;
    TestRelay relay;
    EndpointConfig c;
    c.alpns = {kAlpn};
    c.relays = std::vector<RelayAddress>{relay.address()};
    c.loopback_only = true;
    c.lan_port_base = test_lan_base();
    auto host = run(pool.io, Endpoint::bind(std::move(c)));
    run(pool.io, host.relay_connected());
    const Udp::endpoint relay_at(asio::ip::address_v4::loopback(), relay.port());

    asio::io_context io;
    for (const Attack& attack : kAttacks) {
        SCOPED_TRACE(attack.name);
        std::vector<std::unique_ptr<Counted>> victims;
        std::vector<Udp::endpoint> announced;
        for (std::size_t i = 0; i < attack.victims; ++i) {
            victims.push_back(std::make_unique<Counted>(io));
            announced.push_back(victims.back()->socket.local_endpoint());
        }
        Outsider outsider(io, relay_at, announced);
        ASSERT_TRUE(outsider.registered);
        for (int i = 0; i < attack.lookups; ++i) {
            outsider.look_up(host.public_key());
            std::this_thread::sleep_for(attack.interval);
        }
        std::this_thread::sleep_for(kSettle);
        outsider.own.drain();
        std::size_t probe_bytes = outsider.own.probe_bytes;
        for (auto& v : victims) {
            v->drain();
            probe_bytes += v->probe_bytes;
            EXPECT_LE(v->probes, kFew) << "to " << v->socket.local_endpoint();
        }
        const double ratio = static_cast<double>(probe_bytes) / outsider.bytes_sent;
        std::printf("%-30s outsider sent %zu bytes, the host probed with %zu (%.2f per byte)\n",
                    attack.name, outsider.bytes_sent, probe_bytes, ratio);
        EXPECT_LE(ratio, 1.0);
    }
}

}  // namespace
}  // namespace veltrock::p2p::test
