/*
 * Hands the arguments, copied into strings, and an environment reader to run_cragwend, whose
 * result becomes the exit status.
 */
#include <cstdlib>
#include <string>
#include <vector>
#include "client/app/launch.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return veltrock::session::run_cragwend(args, [](std::string_view name) {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}
