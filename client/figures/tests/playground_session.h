// The solo playground session the figure and rope-view tests start from.
#pragma once

#include "client/session/session.h"

namespace veltrock::figures_testing {

inline session::Session playground_solo() {
    session::USE_PLAYGROUND.store(true);
    session::Session s = session::Session::solo();
    session::USE_PLAYGROUND.store(false);
    return s;
}

// A state or kind of the simulation from its number, and back (byte codes and enum classes).
template <class E>
E sim_code(int value) {
    return static_cast<E>(value);
}
template <class E>
int code_of(E e) {
    return static_cast<int>(e);
}
inline constexpr int kPoleKind = 0, kRopeKind = 1;
inline constexpr int kReachTake = 0, kReachClimb = 1, kReachNone = 2;

}  // namespace veltrock::figures_testing
