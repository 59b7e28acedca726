// What the local network may tell an endpoint without a relay, on a clock of the test's own:
// announces count only for keys being looked up and from this host, a few per key, never over a
// proven address, and only for a while.
#include "p2p/local_lookup.h"

#include <gtest/gtest.h>

#include "p2p/tests/part_support.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {
namespace {

using namespace std::chrono_literals;
using Heard = LocalLookup::Heard;
using test::key_of;
using test::kT0;

Udp::endpoint here(std::uint16_t port = 5000) {
    return Udp::endpoint(asio::ip::address_v4::loopback(), port);
}

TEST(LocalLookup, AnnouncesCountOnlyForKeysBeingLookedUpFromThisHost) {
    LocalLookup lan(LocalLookup::Reach::ThisHost);
    EXPECT_EQ(lan.announce(key_of(1), here(), 7000, kT0), Heard::Ignored) << "nobody asked";
    lan.begin(key_of(1), kT0);
    const Udp::endpoint elsewhere(asio::ip::make_address_v4("198.18.0.7"), 5000);
    EXPECT_EQ(lan.announce(key_of(1), elsewhere, 7000, kT0), Heard::Ignored) << "off this host";
    EXPECT_EQ(lan.announce(key_of(2), here(), 7000, kT0), Heard::Ignored) << "another key";
    EXPECT_EQ(lan.announce(key_of(1), here(), 7000, kT0), Heard::Added);
    EXPECT_EQ(lan.announce(key_of(1), here(), 7000, kT0), Heard::Ignored) << "heard already";
    EXPECT_EQ(lan.addresses(key_of(1)), std::vector<Udp::endpoint>{here(7000)});
    lan.finish(key_of(1));
    EXPECT_EQ(lan.announce(key_of(1), here(), 7001, kT0), Heard::Ignored) << "lookup over";
}

TEST(LocalLookup, AKeyGetsAFewAddressesAndAProvenOneStays) {
    LocalLookup lan(LocalLookup::Reach::ThisHost);
    lan.begin(key_of(1), kT0);
    std::size_t added = 0;
    for (std::uint16_t port = 7000; port < 7020; ++port)
        if (lan.announce(key_of(1), here(), port, kT0) == Heard::Added) ++added;
    EXPECT_EQ(added, kLanCandidates);
    lan.proven(key_of(1), here(6000), kT0);
    EXPECT_EQ(lan.announce(key_of(1), here(), 7100, kT0), Heard::Ignored);
    EXPECT_EQ(lan.addresses(key_of(1)), std::vector<Udp::endpoint>{here(6000)});
}

TEST(LocalLookup, AnswersAgeOutAndTheTableIsBounded) {
    LocalLookup lan(LocalLookup::Reach::ThisHost);
    for (int k = 0; k < static_cast<int>(kLanTableMax) + 10; ++k) {
        lan.begin(key_of(k), kT0);
        static_cast<void>(lan.announce(key_of(k), here(), 7000, kT0));
    }
    EXPECT_EQ(lan.entries(), kLanTableMax);
    lan.begin(key_of(1), kT0 + kLanHeardLifetime + 1s);
    EXPECT_EQ(lan.entries(), 0u);
}

}  // namespace
}  // namespace veltrock::p2p::detail
