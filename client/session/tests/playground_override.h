// Puts every session built while it lives on the playground, or off it, and gives the process
// its former choice back when it goes: a test's choice never leaks into the next test.
#pragma once

#include "client/session/session.h"

namespace veltrock::session::testing {

class PlaygroundOverride {
  public:
    explicit PlaygroundOverride(bool on) : saved_(USE_PLAYGROUND.exchange(on)) {}
    ~PlaygroundOverride() { USE_PLAYGROUND = saved_; }
    PlaygroundOverride(const PlaygroundOverride&) = delete;
    PlaygroundOverride& operator=(const PlaygroundOverride&) = delete;

  private:
    bool saved_;
};

}  // namespace veltrock::session::testing
