/*
 * Decides whether a probe may go out and charges it to whatever has paid for it. Bytes received
 * from an address pay first for probes back to it; failing that, the asking key's credit and a
 * shared per-second allowance must both cover the cost. punched() and received() add funds and
 * take() spends them, with balances kept in two maps bounded by size and age. The caller's `now`
 * drives the sweep, the refill and the eviction order.
 */
#include "p2p/probe_budget.h"

#include <algorithm>

namespace veltrock::p2p::detail {

using namespace std::chrono_literals;

// A full table forgets its stalest entry first.
template <typename Map>
typename Map::mapped_type& ProbeBudget::entry(Map& map, const typename Map::key_type& key,
                                              Clock::time_point now) {
    auto it = map.find(key);
    if (it == map.end()) {
        // A linear scan, paid for only when a new key meets a full table.
        if (map.size() >= kProbeLedgerMax)
            map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
                return a.second.seen < b.second.seen;
            }));
        it = map.emplace(key, typename Map::mapped_type{}).first;
    }
    // Needed for new entries too: their `seen` starts at the clock's epoch, which would make them
    // the next to be evicted or swept.
    it->second.seen = now;
    return it->second;
}

// Entries not touched for a while are forgotten, looked for once a second.
void ProbeBudget::forget_stale(Clock::time_point now) {
    if (now - swept_ < 1s) return;
    swept_ = now;
    auto stale = [&](const auto& e) { return now - e.second.seen > kProbeLedgerLifetime; };
    std::erase_if(keys_, stale);
    std::erase_if(addresses_, stale);
}

void ProbeBudget::punched(const PublicKey& asker, Clock::time_point now) {
    forget_stale(now);
    // A key met for the first time starts with kFreshKeyCredit and gets kPunchCredit on top, up to
    // the cap.
    KeyCredit& credit = entry(keys_, asker, now);
    credit.bytes = std::min(credit.bytes + static_cast<double>(kPunchCredit),
                            static_cast<double>(kMaxKeyCredit));
}

void ProbeBudget::received(const Address& from, std::size_t bytes, Clock::time_point now) {
    forget_stale(now);
    AddressLedger& ledger = entry(addresses_, from, now);
    // The cap keeps a long exchange from banking an unlimited number of probes.
    ledger.answered = std::min(ledger.answered + bytes, kMaxKeyCredit);
}

bool ProbeBudget::take(const PublicKey& asker, const Address& to, Seen seen, std::size_t bytes,
                       Clock::time_point now) {
    forget_stale(now);
    AddressLedger& ledger = entry(addresses_, to, now);
    // All or nothing: with 100 bytes answered, a 150-byte probe leaves those 100 in place and is
    // charged wholly to the asker.
    if (ledger.answered >= bytes) {
        ledger.answered -= bytes;
        return true;
    }
    return take_unanswered(asker, ledger, seen, bytes, now);
}

// A probe nothing from its address has paid for: an announced address gets only a few, and each
// comes out of the asker's credit and the endpoint's share per second.
bool ProbeBudget::take_unanswered(const PublicKey& asker, AddressLedger& ledger, Seen seen,
                                  std::size_t bytes, Clock::time_point now) {
    // ByRelay probes skip this test but are counted below, so they use up the same address's
    // announced allowance.
    if (seen == Seen::Announced && ledger.unanswered >= kAnnouncedProbes) return false;
    // find() rather than entry(), so that a key without a punch on record is refused instead of
    // being given fresh credit.
    auto credit = keys_.find(asker);
    if (credit == keys_.end() || credit->second.bytes < static_cast<double>(bytes)) return false;
    refill_second(now);
    if (second_bytes_ < static_cast<double>(bytes)) return false;
    // Nothing is deducted until every check has passed, so a refused probe costs nothing.
    second_bytes_ -= static_cast<double>(bytes);
    credit->second.bytes -= static_cast<double>(bytes);
    ++ledger.unanswered;
    return true;
}

void ProbeBudget::refill_second(Clock::time_point now) {
    // The first call grants a full second's allowance. Later ones add in proportion to the time
    // passed, a quarter of it after 0.25 s, and an idle spell saves up no more than one second's
    // worth.
    if (second_bytes_ < 0) {
        second_bytes_ = kUnansweredProbeBytesPerSecond;
    } else {
        double dt = std::chrono::duration<double>(now - second_last_).count();
        second_bytes_ = std::min(kUnansweredProbeBytesPerSecond,
                                 second_bytes_ + dt * kUnansweredProbeBytesPerSecond);
    }
    second_last_ = now;
}

}  // namespace veltrock::p2p::detail
