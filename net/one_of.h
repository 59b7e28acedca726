// A value that is one of a fixed list of kinds, as the network layer's messages and events are:
// made implicitly from any of them, asked with is<T>() and get_if<T>(), compared by value.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrock::net {

template <typename... Kinds>
struct OneOf {
    using Variant = std::variant<Kinds...>;

    Variant value;

    OneOf() = default;
    template <typename T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_base_of_v<OneOf, std::remove_cvref_t<T>>)OneOf(T&& v)
        : value(std::forward<T>(v)) {}

    std::size_t index() const { return value.index(); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    T* get_if() {
        return std::get_if<T>(&value);
    }

    bool operator==(const OneOf&) const = default;
};

}  // namespace veltrock::net
