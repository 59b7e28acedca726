/*
 * Starts named threads and sees that background ones are stopped and joined before the process is
 * torn down. Started threads and stop callbacks meet in one registry under a mutex. At exit, or on
 * an explicit call, the callbacks run first to ask the threads to end, and then the threads are
 * joined up to a time limit.
 */
#include "net/background_thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace veltrock::net {
namespace {

struct Registry {
    std::mutex mu;
    std::vector<pthread_t> threads;  // started and not joined yet
    std::map<std::size_t, std::function<void()>> stops;
    std::size_t next_stop = 0;
    bool exiting = false;  // stops made from now on are called at once
};

// Never destroyed: the exit handlers use it after static destructors may have run.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

// Lives on the heap because it must outlast the call that starts the thread; the new thread takes
// ownership. The name is only a pointer, so it must stay valid until the thread has read it.
struct Start {
    const char* name;
    std::function<void()> body;
};

void* thread_entry(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Linux accepts at most 15 characters here; a longer name is not set.
    pthread_setname_np(pthread_self(), start->name);
    start->body();
    return nullptr;
}

// Joins, without waiting, the threads that have ended since the last start.
void reap_ended(Registry& r) {
    std::erase_if(r.threads, [](pthread_t id) { return pthread_tryjoin_np(id, nullptr) == 0; });
}

// The timed join takes an absolute CLOCK_REALTIME time. At 10.9 s with a limit of 2500 ms, ns is
// 1,400,000,000, which carries one second and gives 13.4 s.
timespec realtime_deadline(std::chrono::milliseconds limit) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = now.tv_nsec + static_cast<long long>(limit.count() % 1000) * 1'000'000;
    return timespec{now.tv_sec + static_cast<time_t>(limit.count() / 1000) + ns / 1'000'000'000,
                    static_cast<long>(ns % 1'000'000'000)};
}

void finish_at_exit() {
    finish_background_threads();
}

}  // namespace

// Does not register the thread, so joining or detaching it is up to the caller. A stack of 0 keeps
// the default size.
std::error_code start_named_thread(const char* name, std::function<void()> body, std::size_t stack,
                                   pthread_t* out) {
    auto* start = new Start{name, std::move(body)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack != 0) pthread_attr_setstacksize(&attr, stack);
    const int rc = pthread_create(out, &attr, &thread_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to take ownership, so it is freed here.
        delete start;
        return std::error_code(rc, std::system_category());
    }
    return {};
}

std::error_code start_background_thread(const char* name, std::function<void()> body,
                                        std::size_t stack) {
    Registry& r = registry();
    {
        // Held from creation to registration, so finish_background_threads cannot miss a thread in
        // between.
        std::lock_guard lock(r.mu);
        reap_ended(r);
        pthread_t id;
        if (auto ec = start_named_thread(name, std::move(body), stack, &id)) return ec;
        r.threads.push_back(id);
    }
    // Registered after every library the caller has set up, so this handler runs before theirs.
    std::atexit(&finish_at_exit);
    return {};
}

BackgroundStop::BackgroundStop(std::function<void()> stop) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    id_ = r.next_stop++;
    if (r.exiting) stop();
    r.stops.emplace(id_, std::move(stop));
}

// Waits for the lock while stops are being called, so once this returns the callback will not run
// again.
BackgroundStop::~BackgroundStop() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.stops.erase(id_);
}

bool finish_background_threads(std::chrono::milliseconds limit) {
    Registry& r = registry();
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(r.mu);
        r.exiting = true;
        // Called in creation order with the mutex held, so a stop must not start a background
        // thread or create or destroy a BackgroundStop. It may be called again by a later finish.
        for (auto& [id, stop] : r.stops) stop();
        // Taken out of the registry so that the joins below wait without the lock.
        threads.swap(r.threads);
    }
    // One deadline for all threads: the limit bounds the total wait, not each join.
    const timespec deadline = realtime_deadline(limit);
    std::vector<pthread_t> left;
    for (pthread_t id : threads) {
        if (pthread_equal(id, pthread_self())) continue;  // exit called from a background thread
        if (pthread_timedjoin_np(id, nullptr, &deadline) != 0) left.push_back(id);
    }
    std::lock_guard lock(r.mu);
    // Threads that missed the deadline go back, so a later call can try them again.
    r.threads.insert(r.threads.end(), left.begin(), left.end());
    return left.empty();
}

}  // namespace veltrock::net
