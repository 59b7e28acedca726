// What the roles expect to go wrong beneath them, and what they tell the player. An expected
// failure ends a connection or an activity in the ordinary way; anything else is a fault that is
// logged with its text and ends the role with one Failed, never passing for a disconnect.
#pragma once

#include <exception>
#include <stdexcept>

namespace veltrock::net {

// A role's own failure, its text meant for the player ("That doesn't look like a friend code.").
class RoleFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// True for the endpoint's errors (p2p::Error), a frame that can't be taken (FrameError), and a
// std::system_error that tells of a stream's end, a cancellation or a closed channel.
bool is_expected_failure(const std::exception& e);
bool is_expected_failure(const std::exception_ptr& e);

// Rethrows `e` unless it is empty or expected.
void rethrow_unexpected(const std::exception_ptr& e);

}  // namespace veltrock::net
