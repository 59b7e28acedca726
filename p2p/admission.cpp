#include "p2p/admission.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <map>

#include "p2p/endpoint.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

namespace {

using Verdict = AdmissionDecision::Verdict;

ngtcp2_tstamp stamp(Clock::time_point t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

const ngtcp2_sockaddr* sockaddr_of(const Route& route) {
    return reinterpret_cast<const ngtcp2_sockaddr*>(route.remote.data());
}

ngtcp2_socklen socklen_of(const Route& route) {
    return static_cast<ngtcp2_socklen>(route.remote.size());
}

bool through(const HalfOpenAttempt& a, const Route& relay) {
    return a.route.relay_to && a.route.remote == relay.remote;
}

// The oldest attempt of a key holding most through the relay of `route`, if that key holds more
// than `of_key` + 1.
std::optional<std::size_t> busiest_key_victim(const Route& route, std::size_t of_key,
                                              std::span<const HalfOpenAttempt> half_open) {
    std::map<PublicKey, std::size_t> per_key;
    std::map<PublicKey, std::size_t> oldest;
    for (std::size_t i = 0; i < half_open.size(); ++i) {
        if (!through(half_open[i], route)) continue;
        const PublicKey& key = *half_open[i].route.relay_to;
        ++per_key[key];
        auto [it, fresh] = oldest.emplace(key, i);
        if (!fresh && half_open[i].created < half_open[it->second].created) it->second = i;
    }
    std::size_t most = 0;
    std::optional<std::size_t> victim;
    for (const auto& [key, n] : per_key) {
        const std::size_t i = oldest.at(key);
        if (n > most || (n == most && half_open[i].created < half_open[*victim].created)) {
            most = n;
            victim = i;
        }
    }
    return most > of_key + 1 ? victim : std::nullopt;
}

std::optional<std::size_t> oldest_relayed(std::span<const HalfOpenAttempt> half_open) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < half_open.size(); ++i)
        if (half_open[i].route.relay_to &&
            (!oldest || half_open[i].created < half_open[*oldest].created))
            oldest = i;
    return oldest;
}

}  // namespace

Admission::Admission() {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token_secret_, sizeof token_secret_) != 0)
        throw Error("no random numbers");
}

AdmissionDecision Admission::decide(const ngtcp2_pkt_hd& hd, const Route& route,
                                    std::span<const HalfOpenAttempt> half_open,
                                    std::size_t connections, Clock::time_point now) {
    AdmissionDecision d = route.relay_to ? decide_relayed(hd, route, half_open, now)
                                         : decide_direct(hd, route, half_open, now);
    if (d.verdict != Verdict::Open || d.evict || connections < kMaxConnections) return d;
    // A full table makes room by dropping its oldest relayed half-open connection, if it has one.
    d.evict = oldest_relayed(half_open);
    if (!d.evict) return {Verdict::Drop, std::nullopt, std::nullopt};
    return d;
}

AdmissionDecision Admission::decide_direct(const ngtcp2_pkt_hd& hd, const Route& route,
                                           std::span<const HalfOpenAttempt> half_open,
                                           Clock::time_point now) const {
    const auto from_source = static_cast<std::size_t>(
        std::count_if(half_open.begin(), half_open.end(), [&](const HalfOpenAttempt& a) {
            return !a.route.relay_to && a.route.remote.address() == route.remote.address();
        }));
    if (from_source >= kHalfOpenPerSource) return {};
    if (hd.token.len > 0) {
        // Only our own Retry tokens are ever handed out; anything else is forged or stale.
        auto odcid = verify_token(hd, route, now);
        if (!odcid) return {};
        return {Verdict::Open, odcid, std::nullopt};
    }
    if (half_open.size() >= kRetryAbove || from_source >= kUnvalidatedPerSource)
        return {Verdict::Retry, std::nullopt, std::nullopt};
    return {Verdict::Open, std::nullopt, std::nullopt};
}

// Within its key's and its relay's share. Beyond a few attempts through the relay an Initial
// must come back with a token bound to the key the relay forwards for, so that replayed Initials
// take no place; a full share makes room only for such a proven newcomer.
AdmissionDecision Admission::decide_relayed(const ngtcp2_pkt_hd& hd, const Route& route,
                                            std::span<const HalfOpenAttempt> half_open,
                                            Clock::time_point now) {
    std::size_t share = 0, of_key = 0;
    for (const auto& a : half_open) {
        if (!through(a, route)) continue;
        ++share;
        if (*a.route.relay_to == *route.relay_to) ++of_key;
    }
    if (of_key >= kHalfOpenPerRelayedKey) return {};
    std::optional<ngtcp2_cid> odcid;
    if (hd.token.len > 0) {
        odcid = verify_token(hd, route, now);
        if (!odcid) return {};
    } else if (share >= kRelayedRetryAbove) {
        if (!take_relayed_retry(*route.relay_to, now)) return {};
        return {Verdict::Retry, std::nullopt, std::nullopt};
    }
    AdmissionDecision d{Verdict::Open, odcid, std::nullopt};
    if (share < kHalfOpenPerRelay) return d;
    d.evict = relay_victim(route, of_key, half_open, now);
    if (!d.evict) return {};
    return d;
}

// Who gives way in a full share: the oldest attempt of a key holding more than the newcomer's
// key + 1; else, chosen at random so that no order of arrivals shuts a newcomer out, an attempt
// that never proved its source, or one that has not finished within kHalfOpenYieldAfter.
std::optional<std::size_t> Admission::relay_victim(const Route& route, std::size_t of_key,
                                                   std::span<const HalfOpenAttempt> half_open,
                                                   Clock::time_point now) {
    if (auto victim = busiest_key_victim(route, of_key, half_open)) return victim;
    std::vector<std::size_t> unproven, stale;
    for (std::size_t i = 0; i < half_open.size(); ++i) {
        if (!through(half_open[i], route)) continue;
        if (half_open[i].source == SourceCheck::Unproven)
            unproven.push_back(i);
        else if (now - half_open[i].created >= kHalfOpenYieldAfter)
            stale.push_back(i);
    }
    const auto& pool = unproven.empty() ? stale : unproven;
    if (pool.empty()) return std::nullopt;
    return pool[random_below(pool.size())];
}

// Each relayed key gets a few Retries a second, so that a flood of Initials can't spend the
// endpoint's own rate at the relay. A key's bucket is forgotten once full again.
bool Admission::take_relayed_retry(const PublicKey& key, Clock::time_point now) {
    auto it = relayed_retries_.find(key);
    if (it == relayed_retries_.end()) {
        if (relayed_retries_.size() >= kRelayedRetryKeys) {
            std::erase_if(relayed_retries_, [&](const auto& e) {
                const double dt = std::chrono::duration<double>(now - e.second.last).count();
                return e.second.tokens + dt * kRelayedRetriesPerSecond >= kRelayedRetryBurst;
            });
            if (relayed_retries_.size() >= kRelayedRetryKeys) return false;
        }
        it = relayed_retries_.emplace(key, RetryBucket{kRelayedRetryBurst, now}).first;
    }
    RetryBucket& b = it->second;
    const double dt = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(kRelayedRetryBurst, b.tokens + dt * kRelayedRetriesPerSecond);
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

std::optional<ngtcp2_cid> Admission::verify_token(const ngtcp2_pkt_hd& hd, const Route& route,
                                                  Clock::time_point now) const {
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY)
        return std::nullopt;
    const auto secret = secret_for(route);
    ngtcp2_cid odcid{};
    const auto lifetime = std::chrono::nanoseconds(kRetryTokenLifetime).count();
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(),
                                         secret.size(), hd.version, sockaddr_of(route),
                                         socklen_of(route), &hd.dcid, lifetime, stamp(now)) != 0)
        return std::nullopt;
    return odcid;
}

// A token for a relayed Initial is made with a secret of the key the relay forwards for (and the
// relay's address), so that it is good only for Initials that key sends through that relay.
std::vector<std::uint8_t> Admission::secret_for(const Route& route) const {
    if (!route.relay_to) return {std::begin(token_secret_), std::end(token_secret_)};
    std::vector<std::uint8_t> secret(32);
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, token_secret_, sizeof token_secret_,
                         route.relay_to->data(), route.relay_to->size(), secret.data()) != 0)
        throw Error("couldn't derive a Retry secret");
    return secret;
}

// Stateless: nothing is kept until the client comes back with the token.
std::optional<std::vector<std::uint8_t>> Admission::retry_packet(const ngtcp2_pkt_hd& hd,
                                                                 const Route& route,
                                                                 Clock::time_point now) {
    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) != 0) return std::nullopt;
    const auto secret = secret_for(route);
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const auto tokenlen = ngtcp2_crypto_generate_retry_token(
        token, secret.data(), secret.size(), hd.version, sockaddr_of(route), socklen_of(route),
        &scid, &hd.dcid, stamp(now));
    if (tokenlen < 0) return std::nullopt;
    std::vector<std::uint8_t> packet(kMaxQuicPacket);
    const auto n =
        ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &scid,
                                  &hd.dcid, token, static_cast<std::size_t>(tokenlen));
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

std::size_t Admission::random_below(std::size_t n) {
    std::uint64_t x = 0;
    if (gnutls_rnd(GNUTLS_RND_NONCE, &x, sizeof x) != 0) return 0;
    return static_cast<std::size_t>(x % n);
}

}  // namespace veltrock::p2p::detail
