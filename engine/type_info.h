// Small run-time type identities for per-type stores (no RTTI needed, no address dependence).
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace veltrock::engine {

// Dense index of a type, assigned on first use. Used only as a lookup key: nothing iterates
// in this order where the result could be observed.
using TypeIndex = std::size_t;

namespace detail {
inline std::atomic<TypeIndex> next_type_index{0};
}  // namespace detail

template <class T>
TypeIndex type_index() {
    static const TypeIndex index = detail::next_type_index.fetch_add(1);
    return index;
}

// Readable type name for diagnostics ("veltrock::engine::Transform").
template <class T>
constexpr std::string_view type_name() {
    std::string_view name = __PRETTY_FUNCTION__;
    const auto start = name.find("T = ") + 4;
    const auto end = name.find_first_of(";]", start);
    return name.substr(start, end - start);
}

}  // namespace veltrock::engine
