// What the local network said about keys, for endpoints without a relay: the addresses announced
// for a key while we look it up, from this host or its own networks only, a few per key for a
// while, and never replacing an address a handshake has proven. Strand only (the endpoint's);
// time is passed in.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "p2p/route.h"

namespace veltrock::p2p::detail {

class LocalLookup {
  public:
    // Whether announces from this host's networks count, or only those from this host.
    enum class Reach : std::uint8_t { ThisHost, LocalNetworks };
    // What an announce did: added an address for a key being looked up, or nothing.
    enum class Heard : std::uint8_t { Ignored, Added };

    explicit LocalLookup(Reach reach) : reach_(reach) {}

    // A lookup of `key` begins (the host's networks are read again); announces for the key count
    // until as many finish(key) calls have come.
    void begin(const PublicKey& key, Clock::time_point now);
    void finish(const PublicKey& key);
    // `key`'s owner says it listens on `port` of the address the announce came from.
    [[nodiscard]] Heard announce(const PublicKey& key, const Udp::endpoint& from,
                                 std::uint16_t port, Clock::time_point now);
    [[nodiscard]] bool knows(const PublicKey& key) const { return heard_.contains(key); }
    [[nodiscard]] std::vector<Udp::endpoint> addresses(const PublicKey& key) const;
    // A handshake with `key` came from `at`: the only address kept for it from now on.
    void proven(const PublicKey& key, const Udp::endpoint& at, Clock::time_point now);
    // Nothing answered at the addresses heard: the next lookup asks the network again.
    void forget(const PublicKey& key) { heard_.erase(key); }
    [[nodiscard]] std::size_t entries() const { return heard_.size(); }

  private:
    struct Entry {
        std::vector<Udp::endpoint> addresses;
        Clock::time_point heard{};
        bool proven = false;
    };
    bool on_local_network(const asio::ip::address& address) const;
    void read_local_networks();
    void forget_stale(Clock::time_point now);

    Reach reach_;
    std::map<PublicKey, Entry> heard_;
    std::map<PublicKey, int> pending_;  // lookups under way, per key
    // This host's IPv4 networks (address, mask), as of the latest lookup.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> local_networks_;
};

}  // namespace veltrock::p2p::detail
