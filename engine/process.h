// Starting another program with an argument list. No shell is involved: the arguments reach the
// program exactly as given, whatever characters they hold.
#pragma once

#include <string>
#include <vector>

#include "engine/result.h"

namespace veltrock::engine {

// Starts `program` (looked up on PATH) with `args` as its arguments (not including argv[0]),
// without waiting for it. The system's reason when it could not be started.
Status start_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltrock::engine
