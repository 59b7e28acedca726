/*
 * Starts a child process and leaves a detached thread to collect its exit status.
 */
#include "engine/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace veltrock::engine {

Status start_program(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) return failure("no program given");
    // The pointers borrow from program and args, which outlive the spawn call; the array has to
    // end with a null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return failure(program + ": " + std::strerror(rc));
    // Reap the child when it ends so that it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // A wait interrupted by a signal is repeated, or the child would stay unreaped.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace veltrock::engine
