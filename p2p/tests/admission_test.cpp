// Admission of incoming handshakes, on a clock of the test's own: Retry tokens and what they are
// bound to, the shares per relayed key and per relay, the Retry rate per relayed key, and which
// attempt gives its place to a newcomer.
#include "p2p/admission.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "p2p/tests/part_support.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {
namespace {

using namespace std::chrono_literals;
using Verdict = AdmissionDecision::Verdict;
using test::key_of;
using test::kT0;

// Consecutive values of `n` give consecutive IPv4 addresses, so cases that pass different numbers
// come from different sources; the port stays the same unless a caller sets it.
Udp::endpoint address_of(int n, std::uint16_t port = 4000) {
    return Udp::endpoint(asio::ip::address_v4(0xC6120000u + static_cast<std::uint32_t>(n)), port);
}

// The remote is the relay's address and the key tells apart the peers behind it. `relayed(1)` and
// `direct(1)` share an IP address but differ in port and in having a key, so neither can pass for
// the other.
Route relayed(int key, int relay = 1) {
    return Route{address_of(relay, 3340), key_of(key)};
}

// A route without a key counts as direct, which leaves the address as the only thing to know the
// source by.
Route direct(int address) {
    return Route{address_of(address), std::nullopt};
}

// Nothing checks `len` here, so it must fit the fixed data array of `ngtcp2_cid`.
ngtcp2_cid cid_of(std::uint8_t fill, std::size_t len = 8) {
    ngtcp2_cid c{};
    c.datalen = len;
    std::memset(c.data, fill, len);
    return c;
}

// A client's first Initial, without a token.
ngtcp2_pkt_hd first_initial() {
    // Zeroing the header leaves the token pointer null and its length 0, which is what makes this
    // Initial tokenless.
    ngtcp2_pkt_hd hd{};
    hd.version = NGTCP2_PROTO_VER_V1;
    hd.type = NGTCP2_PKT_INITIAL;
    // The two ids get different fill bytes so that a mix-up between them shows.
    // RetryTokensAreGoodOnlyWhereTheyWereSent expects this one back as the original id.
    hd.dcid = cid_of(0x11);
    hd.scid = cid_of(0x22);
    return hd;
}

// The Initial a client sends back after the Retry `packet`: to the Retry's id, with its token.
struct Answer {
    // Its token pointer refers to the buffer of `token` below, so a copied Answer would still
    // point into the one it was copied from.
    ngtcp2_pkt_hd hd{};
    std::vector<std::uint8_t> token;
};

Answer answer_to(const std::vector<std::uint8_t>& packet) {
    // Flags, version, DCID length and DCID, SCID length and SCID, token, 16-byte integrity tag.
    std::size_t at = 5;
    // Byte 5 follows one flags byte and four version bytes. With an 8-byte DCID this moves `at`
    // from 5 to 14, the SCID length; `at()` throws if the packet is too short for that.
    at += 1 + packet.at(at);
    const std::size_t scid_len = packet.at(at);
    Answer a;
    a.hd = first_initial();
    // QUIC has the client address its next Initial to the id the server chose in the Retry, so the
    // Retry's SCID becomes the DCID here.
    a.hd.dcid.datalen = scid_len;
    std::memcpy(a.hd.dcid.data, packet.data() + at + 1, scid_len);
    at += 1 + scid_len;
    // A Retry carries no token length: the token is whatever lies between the SCID and the 16-byte
    // tag.
    a.token.assign(packet.begin() + static_cast<std::ptrdiff_t>(at), packet.end() - 16);
    // Set only after the assign above, which allocates the buffer this points to.
    a.hd.token.base = a.token.data();
    a.hd.token.len = a.token.size();
    return a;
}

// `count` half-open attempts through `route`'s relay, each of its own key from `first_key` on.
std::vector<HalfOpenAttempt> relayed_attempts(std::size_t count, int first_key,
                                              Clock::time_point created,
                                              SourceCheck source = SourceCheck::Proven) {
    // All of these use the default relay of `relayed()`, number 1, so they fill one relay's share
    // while no key holds more than one attempt.
    std::vector<HalfOpenAttempt> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({relayed(first_key + static_cast<int>(i)), created, source});
    return out;
}

// One attempt below `kRelayedRetryAbove` and then exactly that many pin the boundary: reaching the
// constant is enough to call for a Retry. The held keys start at 100, so the newcomer's key 1 has
// nothing counted against it.
TEST(Admission, RelayedInitialsMustBringATokenOnceTheRelayHoldsAFew) {
    Admission admission;
    const auto hd = first_initial();
    const auto few = relayed_attempts(kRelayedRetryAbove - 1, 100, kT0);
    EXPECT_EQ(admission.decide(hd, relayed(1), few, few.size(), kT0).verdict, Verdict::Open);
    const auto more = relayed_attempts(kRelayedRetryAbove, 100, kT0);
    EXPECT_EQ(admission.decide(hd, relayed(1), more, more.size(), kT0).verdict, Verdict::Retry);
    // Another relay's share is its own.
    EXPECT_EQ(admission.decide(hd, relayed(1, 2), more, more.size(), kT0).verdict, Verdict::Open);
}

TEST(Admission, ARelayedKeyGetsAFewRetriesASecond) {
    Admission admission;
    const auto hd = first_initial();
    // Enough held attempts that a tokenless Initial gets a Retry, so the count below ends only
    // when the key's allowance runs out.
    const auto busy = relayed_attempts(kRelayedRetryAbove, 100, kT0);
    // Asks again at one fixed instant until the verdict is no longer Retry. The bound of 50 keeps
    // the loop finite if no limit applies. The allowance lives in the shared `admission`, so the
    // order of the calls below matters.
    auto retries = [&](int key, Clock::time_point now) {
        int n = 0;
        while (n < 50 &&
               admission.decide(hd, relayed(key), busy, busy.size(), now).verdict == Verdict::Retry)
            ++n;
        return n;
    };
    EXPECT_EQ(retries(1, kT0), static_cast<int>(kRelayedRetryBurst));
    EXPECT_EQ(retries(2, kT0), static_cast<int>(kRelayedRetryBurst)) << "keys share nothing";
    // Key 1 spent its burst at `kT0`, so only what one second brings back is left to count.
    EXPECT_EQ(retries(1, kT0 + 1s), static_cast<int>(kRelayedRetriesPerSecond));
}

// A Retry is made for `issued_for` at `kT0`, and its answer arrives by `came_by` after `later`.
struct TokenCase {
    const char* name;
    Route issued_for;
    Route came_by;
    Clock::duration later;
    Verdict expected;
};

// The dropped cases each change one thing against a good one: key, relay, address or time. The one
// sent direct keeps the relay's address and port and loses only the key, so a matching address
// alone must not be enough.
const TokenCase kTokenCases[] = {
    {"relayed, same relay and key", relayed(1), relayed(1), 1s, Verdict::Open},
    {"relayed, another key of the relay", relayed(1), relayed(2), 1s, Verdict::Drop},
    {"relayed, the same key through another relay", relayed(1), relayed(1, 2), 1s, Verdict::Drop},
    {"relayed token sent direct from the relay's address", relayed(1),
     Route{relayed(1).remote, std::nullopt}, 1s, Verdict::Drop},
    {"relayed, too late", relayed(1), relayed(1), kRetryTokenLifetime + 1s, Verdict::Drop},
    {"direct, same address", direct(5), direct(5), 1s, Verdict::Open},
    {"direct, another address", direct(5), direct(6), 1s, Verdict::Drop},
};

TEST(Admission, RetryTokensAreGoodOnlyWhereTheyWereSent) {
    for (const TokenCase& c : kTokenCases) {
        SCOPED_TRACE(c.name);
        Admission admission;
        const auto first = first_initial();
        auto packet = admission.retry_packet(first, c.issued_for, kT0);
        ASSERT_TRUE(packet);
        const Answer answer = answer_to(*packet);
        // No attempts are held and the connection count is 0, so a Drop can come only from the
        // token.
        const auto d = admission.decide(answer.hd, c.came_by, {}, 0, kT0 + c.later);
        EXPECT_EQ(d.verdict, c.expected);
        if (d.verdict != Verdict::Open) continue;
        // The id must be the first Initial's DCID, not the one the answer carries, which is the
        // Retry's own. QUIC servers send the original id back in their transport parameters, and
        // the client ends the handshake if it doesn't match.
        ASSERT_TRUE(d.retry_odcid);
        EXPECT_EQ(d.retry_odcid->datalen, first.dcid.datalen);
        EXPECT_EQ(std::memcmp(d.retry_odcid->data, first.dcid.data, first.dcid.datalen), 0);
    }
}

// The table is empty, so load can't explain the drops: a token that doesn't verify costs the
// attempt its place and doesn't earn a new Retry.
TEST(Admission, AForgedTokenIsDropped) {
    Admission admission;
    auto hd = first_initial();
    std::vector<std::uint8_t> forged(100, 0xb6);
    hd.token.base = forged.data();
    hd.token.len = forged.size();
    EXPECT_EQ(admission.decide(hd, relayed(1), {}, 0, kT0).verdict, Verdict::Drop);
    EXPECT_EQ(admission.decide(hd, direct(1), {}, 0, kT0).verdict, Verdict::Drop);
}

// A proven newcomer (its key holding nothing yet) at a full relay share.
struct FullShareCase {
    const char* name;
    // Evictions name an index into this list, so its order has to match `may_give_way`.
    std::vector<HalfOpenAttempt> held;
    std::set<std::size_t> may_give_way;  // empty: the newcomer is dropped
};

// Always `kHalfOpenPerRelay` attempts, with the unproven ones last. The proven keys count up from
// 100 and the unproven from 1000; the ranges must not meet, or a key would hold two attempts and
// become a candidate for that reason.
std::vector<HalfOpenAttempt> full_share(std::size_t unproven, Clock::duration age) {
    auto held = relayed_attempts(kHalfOpenPerRelay - unproven, 100, kT0 - age);
    for (auto& a : relayed_attempts(unproven, 1000, kT0 - age, SourceCheck::Unproven))
        held.push_back(a);
    return held;
}

// `to` is left out: `indices(2, 5)` gives 2, 3 and 4.
std::set<std::size_t> indices(std::size_t from, std::size_t to) {
    std::set<std::size_t> out;
    for (std::size_t i = from; i < to; ++i) out.insert(i);
    return out;
}

std::vector<FullShareCase> full_share_cases() {
    std::vector<FullShareCase> cases;
    cases.push_back({"all proven and young", full_share(0, 100ms), {}});
    // The age equals `kHalfOpenYieldAfter` exactly, so an attempt may already give way at that
    // moment.
    cases.push_back({"all proven, all past the yield time", full_share(0, kHalfOpenYieldAfter),
                     indices(0, kHalfOpenPerRelay)});
    // The proven attempts are just as old and could yield too, yet only the last three places are
    // allowed.
    cases.push_back({"a few unproven go first", full_share(3, kHalfOpenYieldAfter),
                     indices(kHalfOpenPerRelay - 3, kHalfOpenPerRelay)});
    // Two short of the share, so that the two attempts of key 7 fill it exactly. The older of
    // them, at 300ms, is pushed last and so has index `kHalfOpenPerRelay - 1`.
    auto busy = relayed_attempts(kHalfOpenPerRelay - 2, 100, kT0 - 100ms);
    busy.push_back({relayed(7), kT0 - 200ms, SourceCheck::Proven});
    busy.push_back({relayed(7), kT0 - 300ms, SourceCheck::Proven});
    cases.push_back({"the oldest of a key holding two", busy, {kHalfOpenPerRelay - 1}});
    return cases;
}

TEST(Admission, AFullRelayShareMakesRoomForAProvenNewcomer) {
    for (const FullShareCase& c : full_share_cases()) {
        SCOPED_TRACE(c.name);
        Admission admission;
        const auto first = first_initial();
        const Answer answer = answer_to(*admission.retry_packet(first, relayed(1), kT0));
        std::set<std::size_t> chosen;
        // The victim is picked at random, so one try proves little. `held` is const and stays the
        // same, so each try faces the same full share.
        for (int i = 0; i < 200; ++i) {
            const auto d = admission.decide(answer.hd, relayed(1), c.held, c.held.size(), kT0);
            if (c.may_give_way.empty()) {
                EXPECT_EQ(d.verdict, Verdict::Drop);
                break;
            }
            ASSERT_EQ(d.verdict, Verdict::Open);
            ASSERT_TRUE(d.evict);
            EXPECT_TRUE(c.may_give_way.contains(*d.evict)) << *d.evict;
            chosen.insert(*d.evict);
        }
        // Chosen at random: no one place is the only one a newcomer can ever take.
        if (c.may_give_way.size() > 1) {
            // With three equally likely places, 200 picks would all agree with a chance of 3 /
            // 3^200, so this doesn't fail by bad luck.
            EXPECT_GT(chosen.size(), 1u);
        }
    }
}

TEST(Admission, AKeyHoldsAtMostItsShareEvenWithAToken) {
    Admission admission;
    const auto first = first_initial();
    const Answer answer = answer_to(*admission.retry_packet(first, relayed(1), kT0));
    // Each entry has the newcomer's own key and relay, so its key is at its limit.
    std::vector<HalfOpenAttempt> held(kHalfOpenPerRelayedKey,
                                      {relayed(1), kT0, SourceCheck::Proven});
    EXPECT_EQ(admission.decide(answer.hd, relayed(1), held, held.size(), kT0).verdict,
              Verdict::Drop);
    // Without a token the answer is Drop as well, not Retry: the key's limit comes before any
    // offer to prove itself.
    EXPECT_EQ(admission.decide(first, relayed(1), held, held.size(), kT0).verdict, Verdict::Drop);
}

TEST(Admission, AFullTableDropsItsOldestRelayedAttemptOrTheNewcomer) {
    Admission admission;
    const auto hd = first_initial();
    std::vector<HalfOpenAttempt> held{{direct(9), kT0 - 3s, SourceCheck::Unproven},
                                      {relayed(3, 2), kT0 - 1s, SourceCheck::Proven},
                                      {relayed(4, 3), kT0 - 2s, SourceCheck::Proven}};
    // The connection count is passed apart from `held`, so the table can be full with three
    // half-open attempts. The direct one is the oldest at 3s but is passed over; of the relayed
    // ones, 2s beats 1s, which gives index 2.
    const auto d = admission.decide(hd, direct(1), held, kMaxConnections, kT0);
    ASSERT_EQ(d.verdict, Verdict::Open);
    EXPECT_EQ(d.evict, std::optional<std::size_t>(2));
    // Leaves only the direct attempt, so nothing may be evicted and the newcomer is dropped.
    held.resize(1);
    EXPECT_EQ(admission.decide(hd, direct(1), held, kMaxConnections, kT0).verdict, Verdict::Drop);
}

TEST(Admission, DirectInitialsProveTheirAddressWhenBusyOrFromABusySource) {
    Admission admission;
    const auto hd = first_initial();
    std::vector<HalfOpenAttempt> held(kUnvalidatedPerSource,
                                      {direct(1), kT0, SourceCheck::Unproven});
    EXPECT_EQ(admission.decide(hd, direct(1), held, held.size(), kT0).verdict, Verdict::Retry);
    EXPECT_EQ(admission.decide(hd, direct(2), held, held.size(), kT0).verdict, Verdict::Open);
    // These belong to a relayed key, yet a direct newcomer from an unused address must now prove
    // itself: this limit counts all half-open attempts together.
    held.assign(kRetryAbove, {relayed(5), kT0, SourceCheck::Proven});
    EXPECT_EQ(admission.decide(hd, direct(2), held, held.size(), kT0).verdict, Verdict::Retry);
    // Proven attempts count here too, and at this limit the source gets a Drop instead of a Retry.
    held.assign(kHalfOpenPerSource, {direct(1), kT0, SourceCheck::Proven});
    EXPECT_EQ(admission.decide(hd, direct(1), held, held.size(), kT0).verdict, Verdict::Drop);
}

}  // namespace
}  // namespace veltrock::p2p::detail
