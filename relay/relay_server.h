// The relay and address-lookup server: endpoints register their keys by signing a challenge,
// look each other up, ask each other to punch holes, and pass QUIC packets through it when no
// direct path works. It only ever sees the endpoints' public keys; their traffic stays encrypted.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/relay_protocol.h"
#include "p2p/repeated_log.h"

namespace veltrock::relay {

using Clock = std::chrono::steady_clock;
using Address = asio::ip::udp::endpoint;
// Where the relay reads the time from: the steady clock, or a test's own.
using TimeSource = std::function<Clock::time_point()>;
// The target of the relay's lines in the program's log (log/log.h).
inline constexpr std::string_view kLogTarget = "veltrock::relay";

struct Limits {
    std::chrono::seconds registration_ttl{30};
    std::chrono::seconds challenge_ttl{10};
    std::size_t max_registrations = 10000;
    std::size_t max_challenges = 10000;
    // Per source IP address: many players may share one behind a carrier-grade NAT, but no
    // single address takes the tables. The keys of one address are all the handshakes the relay
    // vouches for from it: an endpoint gives each relayed key two half-open connections and a
    // relay 64, so one address's keys fill at most one relay's share.
    std::size_t max_registrations_per_address = 32;
    std::size_t max_challenges_per_address = 64;
    // Per registered key: packets per second (a burst of `burst` allowed) and queued sends.
    double packets_per_second = 2000;
    double burst = 500;
    double bytes_per_second = 4 << 20;
    std::size_t queue_per_key = 256;
    // Per registered key toward each other key: QUIC Initials forwarded per second (a burst
    // allowed). A dialler sends a few per connection, and its peer a few back. A key keeps such
    // rates toward at most `initial_targets` keys at once.
    double initials_per_second = 10;
    double initial_burst = 20;
    std::size_t initial_targets = 64;
    // Challenges handed out per second, over all askers, and per source IP address: every Hello
    // from an address counts, whatever key it names.
    double challenges_per_second = 2000;
    double challenges_per_address_per_second = 8;
    double challenge_burst_per_address = 64;
    // Repeated log lines of one kind become one count per interval.
    std::chrono::seconds log_interval{10};
};

struct Stats {
    std::uint64_t registrations = 0;
    std::uint64_t refused = 0;
    std::uint64_t refused_per_address = 0;  // of `refused`: the address held its share
    std::uint64_t challenges_withheld = 0;  // Hellos unanswered: the address held its share
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
};

class RelayServer {
  public:
    // Binds at once; throws std::system_error when the address can't be bound.
    RelayServer(const asio::any_io_executor& ex, const Address& listen, Limits limits = {},
                TimeSource now = Clock::now);
    ~RelayServer();

    Address local_endpoint() const;
    void start();
    void stop();
    const Stats& stats() const { return stats_; }
    std::size_t registered_keys() const { return registrations_.size(); }

  private:
    struct TokenBucket {
        double tokens = 0;
        double bytes = 0;
        Clock::time_point last{};
    };
    struct Registration {
        Address observed;
        std::vector<Address> announced;
        Clock::time_point expires;
        TokenBucket bucket;
        std::map<p2p::PublicKey, TokenBucket> initials_to;
        std::size_t queued = 0;
    };
    struct Challenge {
        p2p::proto::Nonce nonce;
        Clock::time_point expires;
    };

    void receive();
    void handle(std::span<const std::uint8_t> data, const Address& from);
    void on_hello(std::span<const std::uint8_t> data, const Address& from);
    void on_register(std::span<const std::uint8_t> data, const Address& from);
    void on_lookup(const p2p::PublicKey& asker, std::span<const std::uint8_t> data,
                   const Address& from);
    void on_relay(const p2p::PublicKey& sender, std::span<const std::uint8_t> data);
    const p2p::PublicKey* registered_sender(const Address& from);
    bool take_token(Registration& reg, std::size_t bytes);
    bool take_initial_token(Registration& reg, const p2p::PublicKey& to);
    void forget_full_initial_buckets(Registration& reg, Clock::time_point now);
    bool take_challenge_tokens(const asio::ip::address& from, Clock::time_point now);
    void forget_full_hello_buckets(Clock::time_point now);
    void send(const Address& to, std::vector<std::uint8_t> bytes, const p2p::PublicKey* queue_key);
    void refuse(const Address& to, p2p::proto::RefuseReason reason);
    void sweep();
    bool address_full(const Address& from, const p2p::PublicKey& key) const;
    void add_challenge(const Address& from, const p2p::PublicKey& key, const Challenge& c);
    void erase_challenge(std::map<std::pair<Address, p2p::PublicKey>, Challenge>::iterator it);
    void expire_challenges(Clock::time_point now);
    void record_registration(const p2p::PublicKey& key, const Address& from);
    void forget_registration(const p2p::PublicKey& key);

    struct State;
    std::shared_ptr<State> state_;
    Limits limits_;
    TimeSource now_;
    Stats stats_;
    std::map<std::pair<Address, p2p::PublicKey>, Challenge> challenges_;
    std::map<p2p::PublicKey, Registration> registrations_;
    std::map<Address, p2p::PublicKey> by_address_;
    std::map<asio::ip::address, std::size_t> registrations_per_ip_;
    std::map<asio::ip::address, std::size_t> challenges_per_ip_;
    TokenBucket challenge_bucket_;
    // Per source IP address, kept only while not full again.
    std::map<asio::ip::address, TokenBucket> hello_buckets_;
    p2p::RepeatedLog log_;
};

}  // namespace veltrock::relay
