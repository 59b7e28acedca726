// Parent/child links. Both components are kept consistent by the World (set_parent,
// remove_parent, despawn, despawn_recursive); they cannot be inserted or removed directly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/entity.h"

namespace veltrock::engine {

class World;

// The entity's parent.
class Parent {
  public:
    Entity get() const { return parent_; }

  private:
    friend class World;
    explicit Parent(Entity p) : parent_(p) {}
    Entity parent_;
};

// The entity's children, in the order they were attached.
class Children {
  public:
    const std::vector<Entity>& get() const { return children_; }
    auto begin() const { return children_.begin(); }
    auto end() const { return children_.end(); }
    std::size_t size() const { return children_.size(); }

  private:
    friend class World;
    Children() = default;
    std::vector<Entity> children_;
};

template <class T>
inline constexpr bool is_hierarchy_component =
    std::is_same_v<T, Parent> || std::is_same_v<T, Children>;

}  // namespace veltrock::engine

namespace veltrock::engine {

class ComponentStoreBase;

// For systems that keep state derived down the hierarchy (world transforms, inherited
// visibility): the entities that carry a component of `changed` written after `since`, or of
// `added` inserted after it, leaving out those below another such entity. Recomputing the
// subtree of each result from its parent's derived state updates everything that changed.
// Nothing (std::nullopt) when more than `limit` entities changed: a full pass is then cheaper.
std::optional<std::vector<Entity>> changed_subtree_roots(
    const World& world, std::initializer_list<const ComponentStoreBase*> changed,
    std::initializer_list<const ComponentStoreBase*> added, std::uint64_t since, std::size_t limit);

}  // namespace veltrock::engine
