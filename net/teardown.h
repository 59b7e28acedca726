// The waits of the network's teardown, in one place. They nest: the process's exit waits for the
// network thread, which waits for its role, which gives a Closing being written its grace and
// then closes its endpoint, which waits for what its connections still owe their peers.
#pragma once

#include <chrono>

#include "p2p/tuning.h"

namespace veltrock::net {

// The game's handle, released, gives its Closing this long to go out before it tears the role
// down (the handle's contract). It comes before the waits below and holds none of them up.
inline constexpr std::chrono::milliseconds kReleaseWait{250};

// A role torn down gives a Closing being written this long to get out: the host's to each guest
// still served, a guest's to the host (until the host has read it and closed the connection).
inline constexpr std::chrono::milliseconds kClosingGrace{500};

// How long the network thread, tearing down, waits for its role to end before it stops the run
// time anyway.
inline constexpr std::chrono::milliseconds kRoleEndWait{1500};

// How long the process's exit waits, in total, for background threads still running.
inline constexpr std::chrono::milliseconds kBackgroundExitWait{2000};

static_assert(kClosingGrace + p2p::detail::kCloseDeliveryWait < kRoleEndWait,
              "a role's goodbye and its endpoint's close fit in the thread's wait for the role");
static_assert(kRoleEndWait < kBackgroundExitWait,
              "the thread's wait for its role fits in the process's wait for the thread");

}  // namespace veltrock::net
