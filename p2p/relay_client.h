// Registration with the endpoint's relays, and lookups and punch requests through them. Strand
// only (the endpoint's); message handlers take the time, the loops read the clock, and nothing
// runs once stop() has been called but what wakes to end.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/relay_protocol.h"
#include "p2p/strand.h"

namespace veltrock::p2p::detail {

// Whether the relays saw the peer where it says it is, or behind a router that maps it elsewhere.
enum class PeerReach : std::uint8_t { BehindRouter, Public };

// What a lookup found: the peer's addresses (the one a relay saw first) and the relays that know
// it.
struct LookupOutcome {
    std::vector<Udp::endpoint> addresses;
    PeerReach reach = PeerReach::BehindRouter;
    std::vector<Udp::endpoint> relays_with_peer;
    Clock::duration rtt{};  // from the first Lookup to the first answer
};

// A QUIC packet a relay forwarded, with the route back through it.
struct RelayedPacket {
    Route route;
    std::span<const std::uint8_t> payload;  // within the datagram handled
};

// What a relay's message leaves to the endpoint: nothing, a punch request, or a relayed packet.
using RelayEvent = std::variant<std::monostate, proto::Punch, RelayedPacket>;

class RelayClient {
  public:
    // Whether the endpoint keeps to loopback: relays' names resolve to loopback addresses only,
    // and registrations announce the loopback address alone.
    enum class Scope : std::uint8_t { AnyNetwork, LoopbackOnly };

    // `routes` is notified when a lookup is answered; lookups wait on it.
    RelayClient(const Strand& strand, DatagramSink& out, const SecretKey& key, Signal& routes,
                std::vector<RelayAddress> relays, Scope scope);
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // The socket is bound at `port`: registrations announce it. Before any run().
    void bound(std::uint16_t port) { port_ = port; }
    // Keeps us registered with relay `index` until stop(); one loop per relay.
    asio::awaitable<void> run(std::size_t index);
    // Until some relay has registered us (at once without relays); throws if stopped first.
    asio::awaitable<void> wait_connected();
    // Asks every registered relay where `peer` is, again until each answers or `deadline`.
    asio::awaitable<LookupOutcome> lookup(const PublicKey& peer, Clock::time_point deadline);
    // The endpoint closes: loops end and waiters wake.
    void stop();

    // A datagram from relay `index`, of `kind`, at `now`.
    [[nodiscard]] RelayEvent on_message(std::size_t index, proto::Kind kind,
                                        std::span<const std::uint8_t> data, Clock::time_point now);
    // A lookup nobody waits for: the relays' answers are dropped, their punch requests are not.
    void request_punch(const PublicKey& peer);

    [[nodiscard]] bool empty() const { return relays_.empty(); }
    [[nodiscard]] std::size_t size() const { return relays_.size(); }
    [[nodiscard]] bool connected() const { return connected_; }
    // Which relay (the last listed, should two resolve alike) sends from `addr`.
    [[nodiscard]] std::optional<std::size_t> index_of(const Udp::endpoint& addr) const;
    // Through the first relay that has registered us.
    [[nodiscard]] std::optional<Route> route_for(const PublicKey& peer) const;
    // The shortest registered relay's round trip; zero when none is measured.
    [[nodiscard]] Clock::duration rtt() const;

  private:
    enum class Registration : std::uint8_t { None, Registered };
    struct Relay {
        RelayAddress name;
        std::optional<Udp::endpoint> addr;
        Clock::duration rtt{};  // from the latest Hello to its Challenge
        Registration registration = Registration::None;
        Clock::time_point registered_until{};
        std::optional<proto::Nonce> challenge;
        std::optional<proto::RefuseReason> refused;
        Registration answer = Registration::None;  // to the latest Register
    };
    struct LookupWait {
        PublicKey target;
        std::optional<proto::LookupResult> result;
    };
    // What a Register answered with a refusal leaves to do.
    enum class AfterRefusal : std::uint8_t { GiveUp, AskAgain };

    asio::awaitable<void> resolve(Relay& r);
    asio::awaitable<bool> register_with(Relay& r);
    asio::awaitable<bool> await_challenge(Relay& r, Clock::time_point deadline, int hellos);
    AfterRefusal refusal(Relay& r);
    void send_registration(const Relay& r);
    std::vector<Udp::endpoint> announced_addresses() const;
    void on_registered(Relay& r, const proto::Registered& m, Clock::time_point now);
    void on_lookup_result(proto::LookupResult m);
    std::vector<std::pair<std::size_t, std::uint32_t>> open_lookups(const PublicKey& peer);
    LookupOutcome close_lookups(const std::vector<std::pair<std::size_t, std::uint32_t>>& asked,
                                Clock::duration rtt);

    Strand strand_;
    DatagramSink& out_;
    const SecretKey& key_;
    Signal& routes_;
    Signal signal_;  // registration progress, and stop
    Scope scope_;
    std::uint16_t port_ = 0;
    bool stopped_ = false;
    bool connected_ = false;
    std::vector<Relay> relays_;
    std::map<std::uint32_t, LookupWait> lookups_;
    std::uint32_t next_lookup_id_ = 1;
};

}  // namespace veltrock::p2p::detail
