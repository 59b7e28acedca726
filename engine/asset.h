// Typed asset stores with reference-counted handles, and the registry of embedded assets.
//
// Handle<T> is a strong reference: copies share one count, and once the last copy is gone the
// asset is freed at the store's next maintenance (once per frame), which raises a Removed
// event so that anything holding a derived copy (a GPU buffer) can release it too. AssetId<T>
// names an asset without keeping it alive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/events.h"
#include "slots/slots.h"

namespace veltrock::engine {

template <class T>
struct AssetId {
    std::uint32_t index = UINT32_MAX;
    std::uint32_t generation = 0;
    constexpr bool valid() const { return index != UINT32_MAX; }
    friend constexpr auto operator<=>(const AssetId&, const AssetId&) = default;
};

namespace detail {

struct AssetDropQueue {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;  // (index, generation)
};

// The shared part of all copies of one strong handle; its destruction reports the drop.
struct AssetRef {
    AssetRef(std::uint32_t i, std::uint32_t g, std::weak_ptr<AssetDropQueue> q)
        : index(i), generation(g), queue(std::move(q)) {}
    ~AssetRef() {
        if (auto q = queue.lock()) {
            std::lock_guard lock(q->mutex);
            q->dropped.emplace_back(index, generation);
        }
    }
    std::uint32_t index;
    std::uint32_t generation;
    std::weak_ptr<AssetDropQueue> queue;
};

}  // namespace detail

template <class T>
class Assets;

template <class T>
class Handle {
  public:
    Handle() = default;
    AssetId<T> id() const { return id_; }
    bool valid() const { return ref_ != nullptr; }
    explicit operator bool() const { return valid(); }
    // How many strong handles share this asset (for diagnostics and tests).
    long strong_count() const { return ref_.use_count(); }
    friend bool operator==(const Handle& a, const Handle& b) { return a.id_ == b.id_; }

  private:
    friend class Assets<T>;
    Handle(std::shared_ptr<detail::AssetRef> ref, AssetId<T> id) : ref_(std::move(ref)), id_(id) {}
    std::shared_ptr<detail::AssetRef> ref_;
    AssetId<T> id_;
};

enum class AssetEventKind { Added, Modified, Removed };

template <class T>
struct AssetEvent {
    AssetEventKind kind;
    AssetId<T> id;
    friend bool operator==(const AssetEvent&, const AssetEvent&) = default;
};

template <class T>
class Assets {
  public:
    Assets() : drops_(std::make_shared<detail::AssetDropQueue>()) {}
    Assets(const Assets&) = delete;
    Assets& operator=(const Assets&) = delete;

    Handle<T> add(T value) {
        const std::uint32_t index = slots::take(slots_, free_);
        Slot& slot = slots_[index];
        slot.value.emplace(std::move(value));
        ++count_;
        const AssetId<T> id{index, slot.generation};
        events_.send({AssetEventKind::Added, id});
        return make_handle(slot, id);
    }

    const T* get(AssetId<T> id) const {
        const Slot* s = live(id);
        return s ? &*s->value : nullptr;
    }
    const T* get(const Handle<T>& h) const { return get(h.id()); }
    // Mutable access; raises a Modified event (so a renderer prepares the asset again).
    T* get_mut(AssetId<T> id) {
        Slot* s = live(id);
        if (!s) return nullptr;
        events_.send({AssetEventKind::Modified, id});
        return &*s->value;
    }
    T* get_mut(const Handle<T>& h) { return get_mut(h.id()); }
    // Mutable access without a Modified event, for changes no user of the asset must see
    // (a renderer dropping data it has copied).
    T* get_mut_untracked(AssetId<T> id) {
        Slot* s = live(id);
        return s ? &*s->value : nullptr;
    }
    // Replaces the asset's value in place: every handle keeps naming it; one Modified event.
    bool replace(AssetId<T> id, T value) {
        Slot* s = live(id);
        if (!s) return false;
        *s->value = std::move(value);
        events_.send({AssetEventKind::Modified, id});
        return true;
    }
    // Removes the asset at once, whatever handles remain (they then name nothing).
    std::optional<T> remove(AssetId<T> id) {
        Slot* s = live(id);
        if (!s) return std::nullopt;
        std::optional<T> out(std::move(*s->value));
        free_slot(id);
        return out;
    }
    bool contains(AssetId<T> id) const { return live(id) != nullptr; }
    std::size_t size() const { return count_; }

    // Another strong handle to a live asset (an empty handle when it is gone).
    Handle<T> strong_handle(AssetId<T> id) {
        Slot* s = live(id);
        return s ? make_handle(*s, id) : Handle<T>();
    }

    // Visits (id, value) of every asset in slot order.
    template <class F>
    void for_each(F&& f) const {
        for (std::uint32_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].value) f(AssetId<T>{i, slots_[i].generation}, *slots_[i].value);
    }

    const Events<AssetEvent<T>>& events() const { return events_; }

    // Once per frame: ages the event buffers, then frees every asset whose last strong handle
    // has been dropped (raising Removed). Returns how many were freed.
    std::size_t maintain() {
        events_.update();
        std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;
        {
            std::lock_guard lock(drops_->mutex);
            dropped.swap(drops_->dropped);
        }
        std::size_t freed = 0;
        for (auto [index, generation] : dropped) {
            const AssetId<T> id{index, generation};
            Slot* s = live(id);
            // A handle made again (strong_handle) after the drop keeps the asset.
            if (!s || !s->ref.expired()) continue;
            free_slot(id);
            ++freed;
        }
        return freed;
    }

  private:
    struct Slot {
        std::optional<T> value;
        std::uint32_t generation = 0;
        std::weak_ptr<detail::AssetRef> ref;
    };

    Handle<T> make_handle(Slot& slot, AssetId<T> id) {
        std::shared_ptr<detail::AssetRef> ref = slot.ref.lock();
        if (!ref) {
            ref = std::make_shared<detail::AssetRef>(id.index, id.generation, drops_);
            slot.ref = ref;
        }
        return Handle<T>(std::move(ref), id);
    }
    Slot* live(AssetId<T> id) {
        if (id.index >= slots_.size()) return nullptr;
        Slot& s = slots_[id.index];
        return s.value && s.generation == id.generation ? &s : nullptr;
    }
    const Slot* live(AssetId<T> id) const { return const_cast<Assets*>(this)->live(id); }
    void free_slot(AssetId<T> id) {
        Slot& s = slots_[id.index];
        s.value.reset();
        s.ref.reset();
        ++s.generation;
        free_.push_back(id.index);
        --count_;
        events_.send({AssetEventKind::Removed, id});
    }

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t count_ = 0;
    std::shared_ptr<detail::AssetDropQueue> drops_;
    Events<AssetEvent<T>> events_;
};

// Files compiled into the program, by path "embedded://<owner>/<file>", for example
// "embedded://veltrock/shaders/toon.glsl".
class EmbeddedAssets {
  public:
    static constexpr std::string_view kScheme = "embedded://";

    // Copies the bytes in. False (nothing stored) when the path lacks the scheme, has nothing
    // after it, or has an empty, "." or ".." segment.
    bool insert(std::string_view path, std::span<const unsigned char> bytes);
    bool insert_text(std::string_view path, std::string_view text);
    std::optional<std::span<const unsigned char>> bytes(std::string_view path) const;
    std::optional<std::string_view> text(std::string_view path) const;
    bool contains(std::string_view path) const { return entries_.count(path) != 0; }
    // Every registered path, in lexicographic order.
    std::vector<std::string> paths() const;

    static bool valid_path(std::string_view path);

  private:
    std::map<std::string, std::vector<unsigned char>, std::less<>> entries_;
};

// "veltrock/shaders/toon.glsl" -> "embedded://veltrock/shaders/toon.glsl".
std::string embedded_path(std::string_view relative);

}  // namespace veltrock::engine
