/*
 * Keeps a table of addresses per key, fed by announces, which must match a pending lookup and a
 * local network, and by handshakes, which overwrite what was heard. Each begin() needs one
 * finish(), since announce() goes by the count between them. No timer expires entries: they go
 * stale unnoticed until begin(), proven() or an announce past its first checks sweeps them, so
 * addresses() can return an overdue one.
 */
#include "p2p/local_lookup.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

void LocalLookup::begin(const PublicKey& key, Clock::time_point now) {
    read_local_networks();
    forget_stale(now);
    // A missing key starts at zero; two overlapping lookups make 2, and announces count until the
    // second finish().
    ++pending_[key];
}

void LocalLookup::finish(const PublicKey& key) {
    auto it = pending_.find(key);
    if (it != pending_.end() && --it->second == 0) pending_.erase(it);
}

// Anyone can send an announce: it counts only as an answer to a lookup of ours, from this host or
// its own networks, and never moves a key that a handshake has proven.
LocalLookup::Heard LocalLookup::announce(const PublicKey& key, const Udp::endpoint& from,
                                         std::uint16_t port, Clock::time_point now) {
    if (!pending_.contains(key) || !on_local_network(from.address())) return Heard::Ignored;
    const Udp::endpoint address(from.address(), port);
    forget_stale(now);
    auto it = heard_.find(key);
    if (it == heard_.end()) {
        // Unlike proven(), a full table turns a new key away here, so announces can't push out
        // entries already held.
        if (heard_.size() >= kLanTableMax) return Heard::Ignored;
        it = heard_.emplace(key, Entry{}).first;
    }
    Entry& entry = it->second;
    if (entry.proven || entry.addresses.size() >= kLanCandidates) return Heard::Ignored;
    if (std::find(entry.addresses.begin(), entry.addresses.end(), address) != entry.addresses.end())
        return Heard::Ignored;
    entry.addresses.push_back(address);
    // A new address renews the whole entry's lifetime; a repeated one has returned above and
    // doesn't.
    entry.heard = now;
    return Heard::Added;
}

std::vector<Udp::endpoint> LocalLookup::addresses(const PublicKey& key) const {
    auto it = heard_.find(key);
    return it == heard_.end() ? std::vector<Udp::endpoint>{} : it->second.addresses;
}

void LocalLookup::proven(const PublicKey& key, const Udp::endpoint& at, Clock::time_point now) {
    forget_stale(now);
    // Only a new key needs room; a known one is overwritten in place.
    if (!heard_.contains(key) && heard_.size() >= kLanTableMax) {
        auto oldest = std::min_element(
            heard_.begin(), heard_.end(),
            [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
        heard_.erase(oldest);
    }
    heard_[key] = Entry{{at}, now, true};
}

void LocalLookup::forget_stale(Clock::time_point now) {
    std::erase_if(heard_, [&](const auto& e) { return now - e.second.heard > kLanHeardLifetime; });
}

void LocalLookup::read_local_networks() {
    local_networks_.clear();
    ifaddrs* list = nullptr;
    // On failure the list stays empty, and only loopback senders pass.
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        auto addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        auto mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        local_networks_.emplace_back(addr & mask, mask);
    }
    freeifaddrs(list);
}

bool LocalLookup::on_local_network(const asio::ip::address& address) const {
    if (address.is_loopback()) return true;
    if (reach_ == Reach::ThisHost || !address.is_v4()) return false;
    const auto a = address.to_v4().to_uint();
    return std::any_of(local_networks_.begin(), local_networks_.end(),
                       [&](const auto& net) { return (a & net.second) == net.first; });
}

}  // namespace veltrock::p2p::detail
