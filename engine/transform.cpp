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

    // An explicit stack (no recursion depth limit). Only nodes with children keep their
    // matrix, in `frames`; the stack holds (entity, index of its parent's frame).
    std::vector<std::pair<Entity, std::size_t>> stack;
    std::vector<glm::mat4> frames;
    auto visit = [&](Entity e, const glm::mat4& parent) {
        const Transform* local = locals ? locals->get(e) : nullptr;
        const glm::mat4 m = local ? compose(parent, *local) : parent;
        const std::size_t slot = globals->slot(e);
        if (slot != ComponentStoreBase::npos && globals->at_slot(slot).matrix != m) {
            globals->at_slot(slot).matrix = m;
            globals->mark_changed(slot, tick);
        }
        const Children* kids = children ? children->get(e) : nullptr;
        if (!kids) return;
        const std::size_t frame = frames.size();
        frames.push_back(m);
        for (auto it = kids->get().rbegin(); it != kids->get().rend(); ++it)
            stack.emplace_back(*it, frame);
    };
    auto subtree = [&](Entity top, const glm::mat4& parent) {
        frames.clear();
        visit(top, parent);
        while (!stack.empty()) {
            const auto [e, frame] = stack.back();
            stack.pop_back();
            const glm::mat4 m = frames[frame];
            visit(e, m);
        }
    };

    const glm::mat4 identity(1.0f);
    // Few changes: only their subtrees. Many: one pass over everything is cheaper.
    const auto tops = since > 0 ? changed_subtree_roots(world, {locals, parents}, {globals}, since,
                                                        globals->size() / 4)
                                : std::nullopt;
    if (tops) {
        for (Entity top : *tops) {
            const auto parent = world.parent(top);
            if (!parent) {
                if (globals->contains(top)) subtree(top, identity);
                continue;
            }
            const GlobalTransform* above = globals->get(*parent);
            if (!above) return propagate_transforms(world, 0);  // a parent without one: rare
            subtree(top, above->matrix);
        }
        return;
    }
    // Index loop: visiting writes values in the store but never adds or removes entries.
    for (std::size_t i = 0; i < globals->size(); ++i) {
        const Entity root = globals->entities()[i];
        if (!parents || !parents->contains(root)) subtree(root, identity);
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
