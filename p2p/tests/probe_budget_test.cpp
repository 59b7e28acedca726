// The probe budget's rules, on a clock of the test's own: what a punch pays for, what an answer
// pays for, the few probes an announced address gets, and the share per second over all askers.
#include "p2p/probe_budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "p2p/tests/part_support.h"

namespace veltrock::p2p::detail {
namespace {

using namespace std::chrono_literals;
using Seen = ProbeBudget::Seen;
using Address = ProbeBudget::Address;
using test::key_of;
constexpr std::size_t kProbe = 78;  // a Probe's size

Address address_no(int n) {
    return Address(asio::ip::address_v4(0xC6120000u + static_cast<std::uint32_t>(n)), 4000);
}

// Probes granted one after another at `now` until the first refusal (at most 100).
int granted(ProbeBudget& b, const PublicKey& asker, const Address& to, Seen seen,
            ProbeBudget::Clock::time_point now) {
    int n = 0;
    while (n < 100 && b.take(asker, to, seen, kProbe, now)) ++n;
    return n;
}

struct Case {
    const char* name;
    int punches;
    std::size_t answered;  // bytes received from the address first
    Seen seen;
    int expected;
};

const Case kCases[] = {
    {"never asked for", 0, 0, Seen::ByRelay, 0},
    {"one punch from a fresh key", 1, 0, Seen::ByRelay, 2},
    {"three punches", 3, 0, Seen::ByRelay, 3},
    {"answers alone", 0, 2 * kProbe + 10, Seen::ByRelay, 2},
    {"an announced address, whatever the credit", 40, 0, Seen::Announced, 2},
    {"an announced address that answered", 1, 3 * kProbe, Seen::Announced, 5},
};

TEST(ProbeBudget, GrantsWhatPunchesAndAnswersPayFor) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProbeBudget b;
        auto now = ProbeBudget::Clock::now();
        for (int i = 0; i < c.punches; ++i) b.punched(key_of(1), now);
        if (c.answered > 0) b.received(address_no(1), c.answered, now);
        EXPECT_EQ(granted(b, key_of(1), address_no(1), c.seen, now), c.expected);
    }
}

TEST(ProbeBudget, AllAskersShareOneAllowancePerSecond) {
    ProbeBudget b;
    auto now = ProbeBudget::Clock::now();
    int at_once = 0;
    for (int k = 0; k < 100; ++k) {
        b.punched(key_of(k), now);
        at_once += granted(b, key_of(k), address_no(k), Seen::ByRelay, now);
    }
    EXPECT_LE(at_once * kProbe, 4096u);
    EXPECT_GT(at_once, 40);  // most of the share was handed out, not withheld
    b.punched(key_of(200), now + 1s);
    EXPECT_EQ(granted(b, key_of(200), address_no(200), Seen::ByRelay, now + 1s), 2);
}

TEST(ProbeBudget, AKeyIdleForLongStartsAfresh) {
    ProbeBudget b;
    auto now = ProbeBudget::Clock::now();
    b.punched(key_of(1), now);
    ASSERT_EQ(granted(b, key_of(1), address_no(1), Seen::ByRelay, now), 2);
    b.punched(key_of(1), now + 10s);  // a Lookup's worth on top of what was left
    EXPECT_EQ(granted(b, key_of(1), address_no(1), Seen::ByRelay, now + 10s), 1);
    b.punched(key_of(1), now + 60s);
    EXPECT_EQ(granted(b, key_of(1), address_no(1), Seen::ByRelay, now + 60s), 2);
}

}  // namespace
}  // namespace veltrock::p2p::detail
