// What the menus start with, read from the command line by the program's entry point
// (client/app/launch.h): inserted once as a resource, never changed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace veltrock::session {

struct LaunchOptions {
    std::optional<std::string> mp_host;  // write the host's friend code to this file
    std::optional<std::string> mp_join;  // join with the friend code this file will hold
    std::optional<std::string> name;     // the player name, valid UTF-8, otherwise as given
    std::uint64_t mp_players = 2;        // with mp_host: the count at which the host starts
    bool solo = false;                   // start a solo game at once
    bool operator==(const LaunchOptions&) const = default;
};

}  // namespace veltrock::session
