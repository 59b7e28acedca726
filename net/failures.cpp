/*
 * Sorts exceptions by their dynamic type, and a std::system_error further by its code, so that
 * callers can let a connection's ordinary end pass and propagate the rest.
 */
#include "net/failures.h"

#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <system_error>

#include "net/frame.h"
#include "p2p/endpoint.h"

namespace veltrock::net {

namespace {

bool is_expected_code(const std::error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::eof ||
           ec == asio::error::connection_reset ||
           ec == asio::experimental::error::channel_cancelled ||
           ec == asio::experimental::error::channel_closed;
}

}  // namespace

bool is_expected_failure(const std::exception& e) {
    if (dynamic_cast<const p2p::Error*>(&e) || dynamic_cast<const FrameError*>(&e)) return true;
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) return is_expected_code(s->code());
    return false;
}

// Rethrows the held exception to recover its type, so `e` must not be null. Anything not derived
// from std::exception counts as unexpected.
bool is_expected_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return is_expected_failure(x);
    } catch (...) {
    }
    return false;
}

void rethrow_unexpected(const std::exception_ptr& e) {
    // The null test has to come first.
    if (e && !is_expected_failure(e)) std::rethrow_exception(e);
}

}  // namespace veltrock::net
