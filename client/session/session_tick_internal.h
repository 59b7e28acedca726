// What the session tick's source files share: the networked frame and the catch-up loop.
#pragma once

#include <cstdint>

#include "client/session/controls.h"
#include "client/session/session.h"

namespace veltrock::session::detail {

// Steps for at most kCatchUpBudget (tested before each step) until the current tick is within
// kCatchUpSlack of the catch-up target; true when that was reached (catching_up is cleared and
// "caught up at tick {}" logged), false when the budget ran out or a step was refused.
bool catch_up_loop(Session& s);

// The frame of a networked game (not the backdrop): ping, clock sync, the exchange with the
// pump under its lock, and the steps up to the pump's clock.
void networked_frame(Session& s, LocalControls& controls, float dt);

}  // namespace veltrock::session::detail
