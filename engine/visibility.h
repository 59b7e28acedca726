// Visibility and its inheritance down the hierarchy.
//
// Visibility is what an entity asks for: Inherited (as its parent; visible for a root), Hidden
// (itself and everything inheriting from it) or Visible (shown whatever its parent is).
// InheritedVisibility is the result, computed in PostUpdate by the system in
// VisibilitySystems, which runs after transform propagation; it starts false, so an entity is
// not drawn before its visibility was first computed.
#pragma once

#include <cstdint>
#include <tuple>

#include "engine/world.h"

namespace veltrock::engine {

class App;

enum class Visibility : std::uint8_t { Inherited, Hidden, Visible };

struct InheritedVisibility {
    bool visible = false;
    friend bool operator==(const InheritedVisibility&, const InheritedVisibility&) = default;
};

template <>
struct RequiredComponents<Visibility> {
    using type = std::tuple<InheritedVisibility>;
};

// The set of the visibility propagation system (PostUpdate, after TransformSystems).
struct VisibilitySystems {};

// Brings every InheritedVisibility up to date from the roots down. An entity without a
// Visibility passes its parent's value on. With `since` (the tick of the previous run) only
// subtrees under a changed Visibility or parent link are recomputed; 0 recomputes everything.
// Only values that differ are written.
void propagate_visibility(World& world, Tick since = 0);

struct VisibilityPlugin {
    void build(App& app) const;
};

}  // namespace veltrock::engine
