// Threads that the game never joins (the network thread, the version check) still must not run
// while the process's exit tears down the libraries they use. Each is started here; the exit of
// the process asks the ones still running to stop and waits for them, a bounded time.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <system_error>

#include "net/teardown.h"

namespace veltrock::net {

// Starts `body` on a joinable thread named `name` (at most 15 characters) with `stack` bytes of
// stack (0: the platform's default), its id in `out`; the caller joins it. An error code when no
// thread could start.
[[nodiscard]] std::error_code start_named_thread(const char* name, std::function<void()> body,
                                                 std::size_t stack, pthread_t* out);

// Starts `body` as start_named_thread does. Nobody joins it during the run; the process's exit waits for it.
// Call this after the libraries the thread uses have been initialised on the calling thread, so
// that their own exit handlers run after the wait. An error code when no thread could start.
[[nodiscard]] std::error_code start_background_thread(const char* name, std::function<void()> body,
                                                      std::size_t stack = 0);

// While alive on a background thread, `stop` is what the process's exit calls to make that
// thread end soon (from the exiting thread, under a lock: it must be quick and thread-safe, such
// as stopping an io_context). Move-only; create and destroy it on the same background thread.
class BackgroundStop {
  public:
    explicit BackgroundStop(std::function<void()> stop);
    ~BackgroundStop();
    BackgroundStop(const BackgroundStop&) = delete;
    BackgroundStop& operator=(const BackgroundStop&) = delete;

  private:
    std::size_t id_;
};

// Calls every stop hook (and, from then on, every new one at once), then joins the background
// threads still alive within `limit`. True when none is left. Meant for the process's exit.
bool finish_background_threads(std::chrono::milliseconds limit = kBackgroundExitWait);

}  // namespace veltrock::net
