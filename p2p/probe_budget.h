// What a relay's punch request may make this endpoint send: probes toward the asker's addresses
// are paid for by the lookups that caused the requests and by what those addresses send us, so
// that nobody can use an endpoint to send more toward a third party than they send themselves.
// Strand only (the endpoint's).
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "p2p/key.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {

class ProbeBudget {
  public:
    using Clock = std::chrono::steady_clock;
    using Address = asio::ip::udp::endpoint;

    // Whether an address is the one the relay saw the asker at, or only one it announced.
    enum class Seen : std::uint8_t { ByRelay, Announced };

    // The relay asked us to punch toward `asker`: it looked us up once more.
    void punched(const PublicKey& asker, Clock::time_point now);
    // `bytes` came from `from` (a probe or its answer).
    void received(const Address& from, std::size_t bytes, Clock::time_point now);
    // Whether a probe of `bytes` may go to `to` on `asker`'s behalf now; takes its cost if so.
    [[nodiscard]] bool take(const PublicKey& asker, const Address& to, Seen seen, std::size_t bytes,
                            Clock::time_point now);

  private:
    struct KeyCredit {
        double bytes = static_cast<double>(kFreshKeyCredit);
        Clock::time_point seen{};
    };
    struct AddressLedger {
        std::size_t answered = 0;  // bytes received and not yet spent on probes back
        int unanswered = 0;        // probes sent on the asker's credit alone
        Clock::time_point seen{};
    };
    bool take_unanswered(const PublicKey& asker, AddressLedger& ledger, Seen seen,
                         std::size_t bytes, Clock::time_point now);
    void refill_second(Clock::time_point now);
    void forget_stale(Clock::time_point now);
    template <typename Map>
    static typename Map::mapped_type& entry(Map& map, const typename Map::key_type& key,
                                            Clock::time_point now);

    std::map<PublicKey, KeyCredit> keys_;
    std::map<Address, AddressLedger> addresses_;
    double second_bytes_ = -1;  // negative: not started
    Clock::time_point second_last_{};
    Clock::time_point swept_{};
};

}  // namespace veltrock::p2p::detail
