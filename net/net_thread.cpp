// The network thread: a run time with two workers, one role, and the shutdown signal.
#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "net/background_thread.h"
#include "net/failures.h"
#include "net/queue_wait.h"
#include "net/roles.h"
#include "p2p/library_log.h"

namespace veltrock::net {

namespace {

// Threads of the network get the platform's usual reservation for new threads.
constexpr std::size_t kThreadStack = 2u << 20;

// How the network session ended: first come, first served.
class SessionEnd {
  public:
    // Records the end unless one is recorded already. `failure` is the text for the game.
    void finish(std::optional<std::string> failure) {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        failure_ = std::move(failure);
        cv_.notify_all();
    }
    std::optional<std::string> wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
        return failure_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::optional<std::string> failure_;
};

std::string describe(std::exception_ptr e, const char* fallback) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
    }
    return fallback;
}

// A role's own failures (texts for the player, the endpoint's errors) are news; anything else is
// a fault of the code.
void log_role_failure(const std::exception_ptr& e, const std::string& text) {
    try {
        std::rethrow_exception(e);
    } catch (const RoleFailure&) {
        p2p::log::info(kLogTarget, "network role ended: {}", text);
        return;
    } catch (const p2p::Error&) {
        p2p::log::warn(kLogTarget, "network role ended: {}", text);
        return;
    } catch (...) {
    }
    p2p::log::error(kLogTarget, "network role failed: {}", text);
}

asio::awaitable<void> wait_for_shutdown(Receiver<std::monostate> shutdown) {
    // Fired or dropped: either way the session is over.
    co_await receive(shutdown);
}

// Set once, waited for with a bound.
class Latch {
  public:
    void set() {
        std::lock_guard lock(mu_);
        set_ = true;
        cv_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return set_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

struct ThreadArgs {
    Role role;
    RoleIo io;
    Receiver<std::monostate> shutdown;
};

// The role's completion: it ends the session, and tells the teardown that the role is over.
auto role_done(std::shared_ptr<SessionEnd> end, std::shared_ptr<Latch> ended) {
    return [end, ended](std::exception_ptr e) {
        if (!e) {
            end->finish(std::nullopt);
        } else {
            const std::string text = describe(e, "network role failed");
            log_role_failure(e, text);
            end->finish(text);
        }
        ended->set();
    };
}

void run_net_thread(ThreadArgs args) {
    const EventSender events = args.io.events;
    std::optional<asio::io_context> io;
    try {
        io.emplace(2);
    } catch (const std::system_error& e) {
        events.send(NetEvent::Failed{"network runtime: " + e.code().message()});
        return;
    } catch (const std::exception& e) {
        events.send(NetEvent::Failed{std::string("network runtime: ") + e.what()});
        return;
    }
    auto end = std::make_shared<SessionEnd>();
    auto guard = asio::make_work_guard(*io);
    const BackgroundStop stop_at_exit([end] { end->finish(std::nullopt); });

    std::vector<pthread_t> workers;
    for (int i = 0; i < 2; ++i) {
        pthread_t id;
        auto body = [&ctx = *io, end] {
            // A handler that throws would otherwise end the worker without a word.
            try {
                ctx.run();
            } catch (...) {
                const std::string text = describe(std::current_exception(), "network thread failed");
                p2p::log::error(kLogTarget, "network thread failed: {}", text);
                end->finish(text);
            }
        };
        if (auto ec = start_named_thread("veltrock-net-io", body, kThreadStack, &id)) {
            end->finish("network runtime: " + ec.message());
            break;
        }
        workers.push_back(id);
    }

    auto role_ended = std::make_shared<Latch>();
    // Optional so that it goes before the run time whose service made it.
    std::optional<asio::strand<asio::io_context::executor_type>> role_strand(
        asio::make_strand(*io));
    asio::cancellation_signal role_cancel;
    if (workers.size() == 2) {
        args.io.pool = io->get_executor();
        Role role = std::move(args.role);
        asio::co_spawn(*role_strand, role(std::move(args.io)),
                       asio::bind_cancellation_slot(role_cancel.slot(),
                                                    role_done(end, role_ended)));
        asio::co_spawn(*io, wait_for_shutdown(std::move(args.shutdown)),
                       [end](std::exception_ptr) { end->finish(std::nullopt); });
    } else {
        role_ended->set();
    }

    if (std::optional<std::string> failure = end->wait()) {
        events.send(NetEvent::Failed{std::move(*failure)});
    }
    // Teardown, in this order: the role says goodbye and closes its endpoint while the run time
    // still runs; then the run time stops, and every task still running (a guest's reading its
    // closed connection, say) is dropped with it.
    asio::post(*role_strand,
               [&role_cancel] { role_cancel.emit(asio::cancellation_type::terminal); });
    if (!role_ended->wait_for(kRoleEndWait))
        p2p::log::info(kLogTarget, "network role did not end in time; stopping it");
    guard.reset();
    io->stop();
    for (pthread_t id : workers) pthread_join(id, nullptr);
    role_strand.reset();
    io.reset();
}

}  // namespace

bool is_teardown(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& error) {
        // A wait on a channel (a race's, a queue's) reports the cancellation in its own words.
        return error.code() == asio::error::operation_aborted ||
               error.code() == asio::experimental::error::channel_cancelled;
    } catch (...) {
    }
    return false;
}

NetHandle start_net_role(Role role) {
    auto [commands_tx, commands_rx] = make_queue<NetCommand>();
    auto [events_tx, events_rx] = make_queue<NetEvent>();
    auto [shutdown_tx, shutdown_rx] = make_queue<std::monostate>();
    auto muted = std::make_shared<PeerRules>();

    auto args = std::make_shared<ThreadArgs>(
        ThreadArgs{std::move(role), RoleIo{std::move(commands_rx), std::move(events_tx), muted, {}},
                   std::move(shutdown_rx)});
    auto body = [args] { run_net_thread(std::move(*args)); };
    if (auto ec = start_background_thread("veltrock-net", body, kThreadStack)) {
        // Without its thread the network cannot run: the game hears so as the role's failure.
        p2p::log::error(kLogTarget, "spawn network thread: {}", ec.message());
        args->io.events.send(NetEvent::Failed{"spawn network thread: " + ec.message()});
    }
    return make_net_handle(std::move(shutdown_tx), std::move(commands_tx), std::move(muted),
                           std::move(events_rx));
}

}  // namespace veltrock::net
