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

}  // namespace veltrock::figures_testing
