// A fault in the code beneath a role (an exception nobody expects) ends the role with one logged
// Failed carrying its text; it never passes for an ordinary disconnect.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "net/net.h"
#include "p2p/endpoint.h"
#include "net/tests/net_events.h"
#include "p2p/tests/log_capture.h"
#include "p2p/tests/test_support.h"

namespace veltrock::net::test {
namespace {

using p2p::test::TestRelay;

using p2p::test::LogCapture;

// The shared settings carry no fault. Each test copies them and sets test_fault on one side only,
// so the other side runs normally. The log is declared first and so outlives the relay.
class RoleFault : public ::testing::Test {
  protected:
    RoleFault() {
        settings.endpoint.relays = std::vector<p2p::RelayAddress>{relay.address()};
        settings.endpoint.loopback_only = true;
        settings.endpoint.lan_port_base = p2p::test::test_lan_base();
    }
    // The function keeps only the pointer, so the text must outlive the role; the tests pass
    // string literals.
    static std::function<void()> fault(const char* text) {
        return [text] { throw std::logic_error(text); };
    }
    LogCapture log;
    TestRelay relay;
    NetSettings settings;
};

bool is_failed(const NetEvent& e) {
    return e.is<NetEvent::Failed>();
}

TEST_F(RoleFault, FaultInAGuestTaskEndsTheHostRole) {
    NetSettings host_settings = settings;
    host_settings.test_fault = fault("injected host fault");
    NetHandle host_handle = start_net(NetMode::host(), host_settings);
    EventLog host(host_handle);
    ASSERT_TRUE(host.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
    // The ASSERT above leaves the test if no code came, so front() has an element to return.
    const std::string code = host.all<NetEvent::HostCode>().front().code;

    NetHandle guest_handle = join_net(code, settings);
    EventLog guest(guest_handle);
    ASSERT_TRUE(guest.wait_for(
        [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
    guest_handle.send(WireMsg::Join{"climber", 9});

    ASSERT_TRUE(host.wait_for(is_failed, 5s));
    // Keeps listening after the first Failed, so that a second one or a late disconnect would be
    // caught by the checks below.
    host.settle(300ms);
    EXPECT_EQ(host.all<NetEvent::Failed>(),
              std::vector<NetEvent::Failed>{NetEvent::Failed{"injected host fault"}});
    EXPECT_TRUE(host.all<NetEvent::PeerDisconnected>().empty());
    // The same text must be in the log as well as in the event.
    EXPECT_NE(log.text().find("injected host fault"), std::string::npos) << log.text();
}

TEST_F(RoleFault, FaultUnderTheGuestRoleEndsIt) {
    NetHandle host_handle = start_net(NetMode::host(), settings);
    EventLog host(host_handle);
    ASSERT_TRUE(host.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
    const std::string code = host.all<NetEvent::HostCode>().front().code;

    NetSettings guest_settings = settings;
    guest_settings.test_fault = fault("injected guest fault");
    NetHandle guest_handle = join_net(code, guest_settings);
    EventLog guest(guest_handle);
    // Does not wait for PeerConnected first: what counts is how the role ends, not how far it got.
    ASSERT_TRUE(guest.wait_for(is_failed, 5s));
    guest.settle(300ms);
    EXPECT_EQ(guest.all<NetEvent::Failed>(),
              std::vector<NetEvent::Failed>{NetEvent::Failed{"injected guest fault"}});
    EXPECT_TRUE(guest.all<NetEvent::PeerDisconnected>().empty());
    // The log puts its own words before the cause, while the event above carries the bare text.
    EXPECT_NE(log.text().find("network role failed: injected guest fault"), std::string::npos)
        << log.text();
}

// An expected end beneath the guest (the endpoint's own error) is an ordinary loss of the host,
// whose player text is always the same: the log keeps the cause.
TEST_F(RoleFault, AnExpectedEndUnderTheGuestIsALostHostWithItsCauseLogged) {
    NetHandle host_handle = start_net(NetMode::host(), settings);
    EventLog host(host_handle);
    ASSERT_TRUE(host.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
    const std::string code = host.all<NetEvent::HostCode>().front().code;

    NetSettings guest_settings = settings;
    // Thrown through the same hook as the faults above, but as p2p::Error, which the guest takes
    // for a lost connection and not for a fault.
    guest_settings.test_fault = [] { throw p2p::Error("the peer stopped the stream"); };
    NetHandle guest_handle = join_net(code, guest_settings);
    EventLog guest(guest_handle);
    ASSERT_TRUE(guest.wait_for(
        [](const NetEvent& e) { return e.is<NetEvent::PeerDisconnected>(); }, 5s));
    guest.settle(300ms);
    // The event gives the fixed reason and not the thrown text, so a player reads the same words
    // whatever the cause was. Comparing the whole vector also proves there was just one
    // disconnect.
    EXPECT_EQ(guest.all<NetEvent::PeerDisconnected>(),
              (std::vector<NetEvent::PeerDisconnected>{{std::string(kHostLostReason), 0}}));
    EXPECT_TRUE(guest.all<NetEvent::Failed>().empty());
    // The thrown text survives only here, after words that say what the guest was doing when the
    // connection ended.
    EXPECT_NE(log.text().find("the connection to the host ended while reading: the peer "
                              "stopped the stream"),
              std::string::npos)
        << log.text();
}

}  // namespace
}  // namespace veltrock::net::test
