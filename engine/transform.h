// Local and world transforms, and their propagation down the hierarchy.
//
// Transform is an entity's placement relative to its parent (or the world, for a root);
// GlobalTransform is its placement in the world, computed in PostUpdate by the system in
// TransformSystems. Systems that move things for this frame's drawing run before that set;
// systems that need this frame's world positions run after it.
#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <tuple>

#include "engine/world.h"

namespace veltrock::engine {

class App;

struct Transform {
    glm::vec3 translation{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z: identity
    glm::vec3 scale{1.0f};

    static Transform from_translation(glm::vec3 t) { return {t, {1, 0, 0, 0}, glm::vec3(1)}; }
    static Transform from_xyz(float x, float y, float z) { return from_translation({x, y, z}); }
    static Transform from_scale(glm::vec3 s) { return {glm::vec3(0), {1, 0, 0, 0}, s}; }

    Transform with_rotation(glm::quat r) const { return {translation, r, scale}; }
    Transform with_scale(glm::vec3 s) const { return {translation, rotation, s}; }
    // Turned so that forward() points at `target` with `up` as near to local +y as possible.
    // Unchanged when the target is at the translation or straight along `up`.
    Transform looking_at(glm::vec3 target, glm::vec3 up = {0, 1, 0}) const;

    // Translation * rotation * scale.
    glm::mat4 matrix() const;
    glm::vec3 transform_point(glm::vec3 p) const { return translation + rotation * (scale * p); }
    // This transform applied after `child` (the child's placement in this one's parent space).
    Transform mul(const Transform& child) const;

    // Local axes: forward is -z, as for cameras.
    glm::vec3 forward() const { return rotation * glm::vec3(0, 0, -1); }
    glm::vec3 right() const { return rotation * glm::vec3(1, 0, 0); }
    glm::vec3 up() const { return rotation * glm::vec3(0, 1, 0); }

    friend bool operator==(const Transform&, const Transform&) = default;
};

struct GlobalTransform {
    glm::mat4 matrix{1.0f};

    static GlobalTransform from(const Transform& t) { return {t.matrix()}; }
    glm::vec3 translation() const { return glm::vec3(matrix[3]); }
    glm::vec3 transform_point(glm::vec3 p) const { return glm::vec3(matrix * glm::vec4(p, 1.0f)); }
    glm::vec3 forward() const { return glm::normalize(glm::vec3(matrix * glm::vec4(0, 0, -1, 0))); }
    // Back to translation, rotation and scale (exact for matrices without shear).
    Transform to_transform() const;

    friend bool operator==(const GlobalTransform&, const GlobalTransform&) = default;
};

template <>
struct RequiredComponents<Transform> {
    using type = std::tuple<GlobalTransform>;
};

// The set of the transform propagation system (PostUpdate).
struct TransformSystems {};

// Brings every GlobalTransform up to date from the roots down: a root's is its Transform, a
// child's is its parent's GlobalTransform times its own Transform (identity when it has none).
// With `since` (the tick of the previous propagation) only subtrees under a Transform, parent
// link or GlobalTransform changed after it are recomputed; 0 recomputes everything. Only
// values that differ are written, so "changed" on a GlobalTransform means it moved.
// A child whose parent has no GlobalTransform is not reached.
void propagate_transforms(World& world, Tick since = 0);

struct TransformPlugin {
    void build(App& app) const;
};

}  // namespace veltrock::engine
