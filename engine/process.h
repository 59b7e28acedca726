// Starting another program with an argument list. No shell is involved: the arguments reach the
// program exactly as given, whatever characters they hold.
#pragma once

#include <string>
#include <vector>

namespace veltrock::engine {

// Starts `program` (looked up on PATH) with `args` as its arguments (not including argv[0]),
// without waiting for it. False and an error text when it could not be started.
bool start_program(const std::string& program, const std::vector<std::string>& args,
                   std::string* error = nullptr);

}  // namespace veltrock::engine
