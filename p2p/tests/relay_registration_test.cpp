// Registration with a relay when some of its packets are lost: a proxy in front of the relay on
// loopback drops chosen packets, and the endpoint's retransmissions make up for them quickly.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/endpoint.h"
#include "p2p/relay_protocol.h"
#include "p2p/tests/test_support.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {
namespace {

using Udp = asio::ip::udp;
using Kind = proto::Kind;

// The n-th (from 0) packet of a kind, either way through the proxy.
struct Loss {
    Kind kind;
    int nth;
    auto operator<=>(const Loss&) const = default;
};

// Passes datagrams between one client and the relay, dropping the listed ones, until destroyed
// (or 30 s have passed).
class LossyRelayProxy {
  public:
    LossyRelayProxy(std::uint16_t relay_port, std::set<Loss> losses)
        : front_(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          back_(io_, Udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          relay_(asio::ip::address_v4::loopback(), relay_port),
          losses_(std::move(losses)) {
        front_.non_blocking(true);
        back_.non_blocking(true);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyRelayProxy() {
        stop_ = true;
        thread_.join();
    }
    RelayAddress address() const {
        return RelayAddress{"127.0.0.1", front_.local_endpoint().port()};
    }
    int dropped() const { return dropped_.load(); }

  private:
    bool drop(std::span<const std::uint8_t> packet) {
        const std::optional<Kind> kind = proto::kind_of(packet);
        if (!kind) return false;
        const int nth = seen_[*kind]++;
        if (!losses_.contains(Loss{*kind, nth})) return false;
        ++dropped_;
        return true;
    }
    // Moves what is waiting at `from` on; true if anything was.
    bool pass(Udp::socket& from, Udp::socket& to, bool toward_relay) {
        std::vector<std::uint8_t> buf(2048);
        Udp::endpoint sender;
        std::error_code ec;
        const std::size_t n = from.receive_from(asio::buffer(buf), sender, 0, ec);
        if (ec) return false;
        if (toward_relay) client_ = sender;
        if (drop({buf.data(), n}) || (!toward_relay && !client_)) return true;
        to.send_to(asio::buffer(buf.data(), n), toward_relay ? relay_ : *client_, 0, ec);
        return true;
    }
    void run() {
        veltrock::testing::eventually(
            [&] {
                while (pass(front_, back_, true) | pass(back_, front_, false)) {
                }
                return stop_.load();
            },
            30s, 200us);
    }

    asio::io_context io_;
    Udp::socket front_;
    Udp::socket back_;
    Udp::endpoint relay_;
    std::optional<Udp::endpoint> client_;
    std::set<Loss> losses_;
    std::map<Kind, int> seen_;
    std::atomic<int> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LossCase {
    const char* name;
    std::set<Loss> losses;
    std::chrono::milliseconds within;
};

// Each lost packet costs a short retransmission timer, not a second.
TEST(RelayRegistration, LostPacketsAreResentSoon) {
    const LossCase cases[] = {
        {"nothing lost", {}, 800ms},
        {"the first Hello", {{Kind::Hello, 0}}, 800ms},
        {"the first Challenge", {{Kind::Challenge, 0}}, 800ms},
        {"the first Register", {{Kind::Register, 0}}, 800ms},
        {"the first Registered", {{Kind::Registered, 0}}, 800ms},
        {"two Hellos and a Register",
         {{Kind::Hello, 0}, {Kind::Hello, 1}, {Kind::Register, 0}},
         2000ms},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        LossyRelayProxy proxy(relay.port(), c.losses);
        IoPool pool;
        EndpointConfig config;
        config.relays = std::vector<RelayAddress>{proxy.address()};
        config.loopback_only = true;
        config.lan_port_base = test_lan_base();
        auto endpoint = run(pool.io, Endpoint::bind(std::move(config)));
        const auto start = std::chrono::steady_clock::now();
        run(pool.io, endpoint.relay_connected(), 10s);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, c.within)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(proxy.dropped(), static_cast<int>(c.losses.size()));
        run(pool.io, endpoint.close());
    }
}

}  // namespace
}  // namespace veltrock::p2p::test
