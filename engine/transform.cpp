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

namespace {

// parent * local for affine matrices (last row 0 0 0 1), with local = T * R * S: 36 products
// instead of the 64 of a general 4x4 product, and no intermediate local matrix.
glm::mat4 compose(const glm::mat4& parent, const Transform& local) {
    const glm::mat3 r = glm::mat3_cast(local.rotation);
    const glm::vec3 p0(parent[0]), p1(parent[1]), p2(parent[2]);
    auto apply = [&](glm::vec3 v) { return p0 * v.x + p1 * v.y + p2 * v.z; };
    glm::mat4 m;
    m[0] = glm::vec4(apply(r[0] * local.scale.x), 0.0f);
    m[1] = glm::vec4(apply(r[1] * local.scale.y), 0.0f);
    m[2] = glm::vec4(apply(r[2] * local.scale.z), 0.0f);
    m[3] = glm::vec4(apply(local.translation) + glm::vec3(parent[3]), 1.0f);
    return m;
}

}  // namespace

void propagate_transforms(World& world, Tick since) {
    auto& registry = world.components();
    auto* globals = registry.find<GlobalTransform>();
    if (!globals) return;
    const auto* locals = registry.find<Transform>();
    const auto* parents = registry.find<Parent>();
    const auto* children = registry.find<Children>();
    const Tick tick = world.change_tick();
    // A removed Transform or parent link leaves no per-entity trace: recompute everything.
    if ((locals && locals->removed_tick() > since) || (parents && parents->removed_tick() > since))
        since = 0;

    // Whether `e` must be recomputed although its parent need not be.
    auto own_change = [&](Entity e, std::size_t global_slot) {
        if (since == 0 || global_slot == ComponentStoreBase::npos) return true;
        if (globals->added_tick(global_slot) > since) return true;
        if (locals) {
            const std::size_t s = locals->slot(e);
            if (s != ComponentStoreBase::npos && locals->changed_tick(s) > since) return true;
        }
        if (parents) {
            const std::size_t s = parents->slot(e);
            if (s != ComponentStoreBase::npos && parents->changed_tick(s) > since) return true;
        }
        return false;
    };

    // An explicit stack (no recursion depth limit). Only nodes with children keep their
    // matrix, in `frames`; the stack holds (entity, its parent's frame, parent recomputed).
    struct Pending {
        Entity entity;
        std::size_t frame;
        bool dirty;
    };
    std::vector<Pending> stack;
    std::vector<glm::mat4> frames;
    auto visit = [&](Entity e, const glm::mat4& parent, bool parent_dirty) {
        const std::size_t slot = globals->slot(e);
        const bool dirty = parent_dirty || own_change(e, slot);
        glm::mat4 m;
        if (dirty) {
            const Transform* local = locals ? locals->get(e) : nullptr;
            m = local ? compose(parent, *local) : parent;
            if (slot != ComponentStoreBase::npos && globals->at_slot(slot).matrix != m) {
                globals->at_slot(slot).matrix = m;
                globals->mark_changed(slot, tick);
            }
        } else {
            m = globals->at_slot(slot).matrix;
        }
        const Children* kids = children ? children->get(e) : nullptr;
        if (!kids) return;
        const std::size_t frame = frames.size();
        frames.push_back(m);
        for (auto it = kids->get().rbegin(); it != kids->get().rend(); ++it)
            stack.push_back({*it, frame, dirty});
    };

    const glm::mat4 identity(1.0f);
    // Index loop: visiting writes values in the store but never adds or removes entries.
    for (std::size_t i = 0; i < globals->size(); ++i) {
        const Entity root = globals->entities()[i];
        if (parents && parents->contains(root)) continue;
        frames.clear();
        visit(root, identity, false);
        while (!stack.empty()) {
            const Pending next = stack.back();
            stack.pop_back();
            const glm::mat4 parent = frames[next.frame];
            visit(next.entity, parent, next.dirty);
        }
    }
}

namespace {

void propagate_transforms_system(SystemContext& ctx) {
    propagate_transforms(ctx.world(), ctx.last_run());
}

}  // namespace

void TransformPlugin::build(App& app) const {
    app.add_systems(
        Stage::PostUpdate,
        system(propagate_transforms_system, "propagate_transforms").in_set<TransformSystems>());
}

}  // namespace veltrock::engine
