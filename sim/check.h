// The simulation's one way to fail: a broken invariant prints one line to stderr and aborts.
// Nothing in the deterministic code throws or returns on a broken invariant, so no peer can go on
// from a state the others never reach.
#pragma once

namespace veltrock::sim {

// Prints the printf-style message and a newline to stderr, then aborts.
[[noreturn, gnu::cold, gnu::format(printf, 1, 2)]] void broken_invariant(const char* format, ...);

}  // namespace veltrock::sim
