// Closes a program's window on this test's display the way a window manager's close button does:
// a WM_DELETE_WINDOW request to the top-level window whose _NET_WM_PID is the program's.
#pragma once

#include <sys/types.h>

namespace veltrock::testing {

// Whether a window of `pid` was found on $DISPLAY and asked to close.
bool request_window_close(pid_t pid);

}  // namespace veltrock::testing
