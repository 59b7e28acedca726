// The engine's way to fail on a broken invariant (a programming error such as a cycle in the
// system order or a missing resource): one line to stderr, then abort. Expected failures are
// values instead (engine/result.h).
#pragma once

#include <string_view>

namespace veltrock::engine {

// Prints the message and a newline to stderr, then aborts.
[[noreturn, gnu::cold]] void broken_invariant(std::string_view message);

}  // namespace veltrock::engine
