#include "engine/transform.h"

#include <cmath>
#include <utility>
#include <vector>

#include "engine/app.h"

namespace veltrock::engine {

glm::mat4 Transform::matrix() const {
    // Built directly rather than as a product of three matrices: this runs for every entity in
    // every frame.
    const glm::mat3 r = glm::mat3_cast(rotation);
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(r[0] * scale.x, 0.0f);
    m[1] = glm::vec4(r[1] * scale.y, 0.0f);
    m[2] = glm::vec4(r[2] * scale.z, 0.0f);
    m[3] = glm::vec4(translation, 1.0f);
    return m;
}

Transform Transform::mul(const Transform& child) const {
    return {transform_point(child.translation), rotation * child.rotation, scale * child.scale};
}

Transform Transform::looking_at(glm::vec3 target, glm::vec3 up_hint) const {
    const glm::vec3 to = target - translation;
    const float len = glm::length(to);
    if (!(len > 0.0f)) return *this;
    const glm::vec3 back = -to / len;  // local +z
    glm::vec3 right_axis = glm::cross(up_hint, back);
    const float rlen = glm::length(right_axis);
    if (!(rlen > 1e-6f)) return *this;
    right_axis /= rlen;
    const glm::vec3 up_axis = glm::cross(back, right_axis);
    const glm::mat3 basis(right_axis, up_axis, back);
    return with_rotation(glm::normalize(glm::quat_cast(basis)));
}

Transform GlobalTransform::to_transform() const {
    glm::vec3 c0(matrix[0]), c1(matrix[1]), c2(matrix[2]);
    glm::vec3 s(glm::length(c0), glm::length(c1), glm::length(c2));
    // A mirrored basis keeps a proper rotation by flipping one scale.
    if (glm::determinant(glm::mat3(c0, c1, c2)) < 0.0f) s.x = -s.x;
    Transform t;
    t.translation = translation();
    t.scale = s;
    if (s.x != 0.0f && s.y != 0.0f && s.z != 0.0f)
        t.rotation = glm::normalize(glm::quat_cast(glm::mat3(c0 / s.x, c1 / s.y, c2 / s.z)));
    return t;
}

void propagate_transforms(World& world) {
    auto& registry = world.components();
    auto* globals = registry.find<GlobalTransform>();
    if (!globals) return;
    const auto* locals = registry.find<Transform>();
    const auto* parents = registry.find<Parent>();
    const auto* children = registry.find<Children>();
    const Tick tick = world.change_tick();

    std::vector<std::pair<Entity, glm::mat4>> stack;
    auto visit = [&](Entity e, const glm::mat4& parent) {
        const Transform* local = locals ? locals->get(e) : nullptr;
        const glm::mat4 m = local ? parent * local->matrix() : parent;
        const std::size_t slot = globals->slot(e);
        if (slot != ComponentStoreBase::npos && globals->at_slot(slot).matrix != m) {
            globals->at_slot(slot).matrix = m;
            globals->mark_changed(slot, tick);
        }
        if (!children) return;
        if (const Children* kids = children->get(e))
            for (auto it = kids->get().rbegin(); it != kids->get().rend(); ++it)
                stack.emplace_back(*it, m);
    };

    const glm::mat4 identity(1.0f);
    // Index loop: visiting writes values in the store but never adds or removes entries.
    for (std::size_t i = 0; i < globals->size(); ++i) {
        const Entity root = globals->entities()[i];
        if (parents && parents->contains(root)) continue;
        visit(root, identity);
        while (!stack.empty()) {
            auto [e, m] = stack.back();
            stack.pop_back();
            visit(e, m);
        }
    }
}

void TransformPlugin::build(App& app) const {
    app.add_systems(Stage::PostUpdate,
                    system(propagate_transforms, "propagate_transforms").in_set<TransformSystems>());
}

}  // namespace veltrock::engine
