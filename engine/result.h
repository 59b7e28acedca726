// Expected failures as values: an operation that can fail for reasons outside the program (a
// program that is not installed, a driver that refuses a shader) returns its result or the text
// of its failure, which the caller must look at. Broken invariants abort instead.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/check.h"

namespace veltrock::engine {

// The text of a failure, on its way into a Status or a Result.
struct Failure {
    std::string error;
};

inline Failure failure(std::string error) {
    return Failure{std::move(error)};
}

// Success, or a failure with its text.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Failure f) : failed_(true), error_(std::move(f.error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Empty on success.
    const std::string& error() const { return error_; }

  private:
    bool failed_ = false;
    std::string error_;
};

// A value, or a failure with its text.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure f) : error_(std::move(f.error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only on success: asking a failure for its value is a broken invariant and aborts.
    T& value() & { return checked(); }
    const T& value() const& { return const_cast<Result*>(this)->checked(); }
    T&& value() && { return std::move(checked()); }
    // Empty on success.
    const std::string& error() const { return error_; }

  private:
    T& checked() {
        if (!value_) broken_invariant("Result: the value of a failure asked for (" + error_ + ")");
        return *value_;
    }

    std::optional<T> value_;
    std::string error_;
};

}  // namespace veltrock::engine
