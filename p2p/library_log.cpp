/*
 * Sends log lines to one process-wide destination: the installed route, or a coloured
 * standard-error logger when there is none. set_log_route swaps the route under the mutex;
 * log_line picks its destination under the same mutex and writes after releasing it.
 */
#include "p2p/library_log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <memory>
#include <mutex>

namespace veltrock::p2p {
namespace {

struct Routes {
    std::mutex mu;
    std::shared_ptr<const LogRoute> route;  // none: standard error
    std::shared_ptr<spdlog::logger> standard_error;
};

// Never destroyed: a background thread may still log while the process exits.
Routes& routes() {
    static Routes* const r = new Routes;
    return *r;
}

std::shared_ptr<spdlog::logger> make_standard_error_logger() {
    auto logger = std::make_shared<spdlog::logger>(
        "veltrock-libraries", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    logger->set_level(spdlog::level::info);
    // The same line as the game's own log (engine/log.cpp).
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%5l%$ %v");
    logger->flush_on(spdlog::level::warn);
    return logger;
}

}  // namespace

LogRoute set_log_route(LogRoute route) {
    Routes& r = routes();
    // An empty function is stored as null, which sends lines back to standard error.
    auto next = route ? std::make_shared<const LogRoute>(std::move(route)) : nullptr;
    std::lock_guard lock(r.mu);
    std::shared_ptr<const LogRoute> previous = std::exchange(r.route, std::move(next));
    return previous ? *previous : LogRoute{};
}

void log_line(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    Routes& r = routes();
    std::shared_ptr<const LogRoute> route;
    std::shared_ptr<spdlog::logger> standard_error;
    {
        std::lock_guard lock(r.mu);
        // Holding a reference keeps the route alive while it runs, even if it is replaced
        // meanwhile.
        route = r.route;
        // Built on first need and under the lock, so two threads cannot both create it.
        if (!route && !r.standard_error) r.standard_error = make_standard_error_logger();
        standard_error = r.standard_error;
    }
    if (route)
        (*route)(level, target, text);
    else
        standard_error->log(level, "{}: {}", target, text);
}

}  // namespace veltrock::p2p
