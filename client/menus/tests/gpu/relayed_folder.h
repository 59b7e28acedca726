// The start of the process tests that play through a relay: a fresh temporary folder with a
// veltrock-relay child on 127.0.0.1 logging into it, and the address the players are given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "client/app/tests/cragwend_process.h"
#include "client/menus/tests/gpu/relay_process.h"

namespace veltrock::testing {

// Not a speed check: only a bound on a relay that never says its port.
constexpr std::chrono::seconds kRelayPortLimit{20};

struct RelayedFolder {
    // Fails the test (fatally) without a folder, or when the relay says no port in time.
    void start() {
        ASSERT_FALSE(dir.empty());
        const std::optional<int> port = relay.port(kRelayPortLimit);
        ASSERT_TRUE(port) << relay.output();
        relay_address = "127.0.0.1:" + std::to_string(*port);
    }

    std::filesystem::path dir = make_temp_dir();
    RelayProcess relay{dir};
    std::string relay_address;  // set by start()
};

}  // namespace veltrock::testing
