// Which incoming handshakes get a connection: shares of half-open connections per source address,
// per relayed key and per relay; stateless Retry tokens that prove where an Initial came from (an
// address, or a relay and the key it forwards for); and which attempt gives its place to a
// newcomer. Strand only (the endpoint's); time is passed in.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "p2p/route.h"

namespace veltrock::p2p::detail {

// Whether a handshake proved its source: it came back with one of our Retry tokens.
enum class SourceCheck : std::uint8_t { Unproven, Proven };

// A half-open incoming connection, as admission sees it.
struct HalfOpenAttempt {
    Route route;
    Clock::time_point created{};
    SourceCheck source = SourceCheck::Unproven;
};

struct AdmissionDecision {
    enum class Verdict : std::uint8_t { Open, Retry, Drop };
    Verdict verdict = Verdict::Drop;
    std::optional<ngtcp2_cid> retry_odcid;  // Open after our Retry: the id the first Initial named
    std::optional<std::size_t> evict;       // Open: this attempt (an index) gives its place first
};

class Admission {
  public:
    Admission();  // a fresh token secret
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // What becomes of an Initial that came by `route`, given every half-open incoming connection
    // and the number of connections the endpoint holds. A Retry verdict has been paid for.
    [[nodiscard]] AdmissionDecision decide(const ngtcp2_pkt_hd& hd, const Route& route,
                                           std::span<const HalfOpenAttempt> half_open,
                                           std::size_t connections, Clock::time_point now);
    // The Retry packet that answers `hd`, or nothing when it can't be made.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> retry_packet(const ngtcp2_pkt_hd& hd,
                                                                        const Route& route,
                                                                        Clock::time_point now);

  private:
    struct RetryBucket {
        double tokens = 0;
        Clock::time_point last{};
    };
    AdmissionDecision decide_direct(const ngtcp2_pkt_hd& hd, const Route& route,
                                    std::span<const HalfOpenAttempt> half_open,
                                    Clock::time_point now) const;
    AdmissionDecision decide_relayed(const ngtcp2_pkt_hd& hd, const Route& route,
                                     std::span<const HalfOpenAttempt> half_open,
                                     Clock::time_point now);
    std::optional<std::size_t> relay_victim(const Route& route, std::size_t of_key,
                                            std::span<const HalfOpenAttempt> half_open,
                                            Clock::time_point now);
    bool take_relayed_retry(const PublicKey& key, Clock::time_point now);
    std::optional<ngtcp2_cid> verify_token(const ngtcp2_pkt_hd& hd, const Route& route,
                                           Clock::time_point now) const;
    std::vector<std::uint8_t> secret_for(const Route& route) const;
    std::size_t random_below(std::size_t n);

    std::uint8_t token_secret_[32]{};
    std::map<PublicKey, RetryBucket> relayed_retries_;
};

}  // namespace veltrock::p2p::detail
