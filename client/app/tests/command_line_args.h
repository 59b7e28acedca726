// The game's command line as the app tests give it: their words after the program's name.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/app/launch.h"

namespace veltrock::session::testing {

// One frame at 60 frames a second.
inline constexpr std::chrono::nanoseconds kFrame{16666667};

inline ParsedCommandLine parse_words(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "cragwend");
    return parse_command_line(rest, {});
}

}  // namespace veltrock::session::testing
