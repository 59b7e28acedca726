// Systems and how they are configured: labels of system sets, the context a system runs with,
// and the builder that places systems in sets, orders them and chains them.
//
//   app.add_systems(Stage::Update, system(read_controls).in_set<ControlsSet>());
//   app.add_systems(Stage::Update, system(session_tick).in_set<SessionSet>().after<ControlsSet>());
//   app.add_systems(Stage::PostUpdate, chain(spawn_figures, animate_figures)
//                                          .before<TransformSystems>());
//   app.add_systems(Stage::PostUpdate, system(place_tags).after(follow_camera));
//
// A system is a plain function or any callable taking `SystemContext&`, `World&` or nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/commands.h"
#include "engine/query.h"
#include "engine/type_info.h"
#include "engine/world.h"

namespace veltrock::engine {

// Names a system set: a type (`struct ControlsSet {};` used as SetLabel::of<ControlsSet>()), a
// string, or a plain function, which labels the system made from that function (the direct
// system-to-system order: `.after(follow_camera)`).
class SetLabel {
  public:
    template <class T>
    static SetLabel of() {
        return SetLabel(Kind::Type, type_index<T>(), std::string(type_name<T>()));
    }
    static SetLabel named(std::string name) { return SetLabel(Kind::Name, 0, std::move(name)); }
    template <class R, class... A>
    static SetLabel of_function(R (*f)(A...)) {
        return SetLabel(Kind::Function, reinterpret_cast<std::uintptr_t>(f), "function");
    }

    const std::string& name() const { return name_; }
    bool operator==(const SetLabel& o) const {
        return kind_ == o.kind_ && (kind_ == Kind::Name ? name_ == o.name_ : key_ == o.key_);
    }

  private:
    enum class Kind { Type, Name, Function };
    SetLabel(Kind kind, std::uintptr_t key, std::string name)
        : kind_(kind), key_(key), name_(std::move(name)) {}
    Kind kind_;
    std::uintptr_t key_;
    std::string name_;
};

// Per-system state that lives as long as the system ("Local" state), one value per type.
class SystemLocals {
  public:
    template <class T>
    T& get() {
        const TypeIndex index = type_index<T>();
        for (auto& [i, value] : values_)
            if (i == index) return static_cast<Box<T>&>(*value).value;
        values_.emplace_back(index, std::make_unique<Box<T>>());
        return static_cast<Box<T>&>(*values_.back().second).value;
    }

  private:
    struct BoxBase {
        virtual ~BoxBase() = default;
    };
    template <class T>
    struct Box final : BoxBase {
        T value{};
    };
    std::vector<std::pair<TypeIndex, std::unique_ptr<BoxBase>>> values_;
};

// What a system sees while it runs: the world, its command queue, its own change ticks and
// its local state.
class SystemContext {
  public:
    SystemContext(World& world, CommandQueue& queue, SystemLocals& locals, Tick last_run,
                  Tick this_run)
        : world_(world),
          commands_(world, queue),
          locals_(locals),
          last_run_(last_run),
          this_run_(this_run) {}

    World& world() { return world_; }
    Commands& commands() { return commands_; }
    // The tick of this system's previous run (0 before its first run) and of this run.
    Tick last_run() const { return last_run_; }
    Tick this_run() const { return this_run_; }
    bool first_run() const { return last_run_ == 0; }

    // A query whose added()/changed() filters mean "since this system last ran".
    template <class... Ts>
    Query<Ts...> query() {
        return Query<Ts...>(world_.components(), last_run_, this_run_);
    }
    template <class T>
    bool added(Entity e) const {
        return world_.added_since<T>(e, last_run_);
    }
    template <class T>
    bool changed(Entity e) const {
        return world_.changed_since<T>(e, last_run_);
    }

    template <class T>
    const T& resource() const {
        return world_.resource<T>();
    }
    template <class T>
    T& resource_mut() {
        return world_.resource_mut<T>();
    }
    template <class T>
    const T* get_resource() const {
        return world_.get_resource<T>();
    }
    template <class T>
    T* get_resource_mut() {
        return world_.get_resource_mut<T>();
    }
    // Inserted, replaced or mutably accessed since this system last ran.
    template <class T>
    bool resource_changed() const {
        return world_.resource_changed_since<T>(last_run_);
    }

    // This system's own value of type T, default-constructed before its first run.
    template <class T>
    T& local() {
        return locals_.get<T>();
    }

  private:
    World& world_;
    Commands commands_;
    SystemLocals& locals_;
    Tick last_run_;
    Tick this_run_;
};

class SystemRunner {
  public:
    virtual ~SystemRunner() = default;
    virtual void run(SystemContext& ctx) = 0;
};

namespace detail {

template <class F>
std::unique_ptr<SystemRunner> make_runner(F&& f) {
    using Fn = std::decay_t<F>;
    struct Runner final : SystemRunner {
        explicit Runner(F&& fn) : fn(std::forward<F>(fn)) {}
        void run(SystemContext& ctx) override {
            if constexpr (std::is_invocable_v<Fn&, SystemContext&>) {
                fn(ctx);
            } else if constexpr (std::is_invocable_v<Fn&, World&>) {
                fn(ctx.world());
            } else {
                static_assert(std::is_invocable_v<Fn&>,
                              "a system takes SystemContext&, World& or nothing");
                fn();
            }
        }
        Fn fn;
    };
    return std::make_unique<Runner>(std::forward<F>(f));
}

inline std::uint64_t next_system_key() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace detail

struct SystemDescriptor {
    std::string name;
    std::unique_ptr<SystemRunner> runner;
    std::vector<SetLabel> sets;  // includes the function label of a function system
    std::vector<SetLabel> before;
    std::vector<SetLabel> after;
    std::uint64_t key = 0;
    std::vector<std::uint64_t> after_keys;  // chained predecessors
};

class SystemConfigs;
template <class F>
SystemConfigs system(F&& f, std::string name = {});

// One or several systems with their set membership and order constraints.
class SystemConfigs {
  public:
    SystemConfigs() = default;

    SystemConfigs& in_set(const SetLabel& label) { return each(&SystemDescriptor::sets, label); }
    template <class S>
    SystemConfigs& in_set() {
        return in_set(SetLabel::of<S>());
    }
    SystemConfigs& before(const SetLabel& label) { return each(&SystemDescriptor::before, label); }
    template <class S>
    SystemConfigs& before() {
        return before(SetLabel::of<S>());
    }
    template <class R, class... A>
    SystemConfigs& before(R (*f)(A...)) {
        return before(SetLabel::of_function(f));
    }
    SystemConfigs& after(const SetLabel& label) { return each(&SystemDescriptor::after, label); }
    template <class S>
    SystemConfigs& after() {
        return after(SetLabel::of<S>());
    }
    template <class R, class... A>
    SystemConfigs& after(R (*f)(A...)) {
        return after(SetLabel::of_function(f));
    }
    // Runs the parts in the order given: every system of a part after every system of the
    // part before it.
    SystemConfigs& chain();

    // Appends a part (a system or a group) to this group.
    SystemConfigs& add(SystemConfigs part);

    std::vector<SystemDescriptor>& descriptors() { return systems_; }

  private:
    template <class F>
    friend SystemConfigs system(F&& f, std::string name);
    SystemConfigs& each(std::vector<SetLabel> SystemDescriptor::*field, const SetLabel& label) {
        for (auto& s : systems_) (s.*field).push_back(label);
        return *this;
    }

    std::vector<SystemDescriptor> systems_;
    std::vector<std::size_t> part_starts_;  // index of each part's first system
};

// Turns a callable into configs; configs are taken over (moved from, even when passed as an
// lvalue, as the builder methods return one).
template <class T>
SystemConfigs to_configs(T&& t) {
    if constexpr (std::is_same_v<std::decay_t<T>, SystemConfigs>) {
        return std::move(t);
    } else {
        return system(std::forward<T>(t));
    }
}

// A single system. A plain function is also labelled by its own address, so other systems
// can be ordered against it directly.
template <class F>
SystemConfigs system(F&& f, std::string name) {
    SystemConfigs c;
    SystemDescriptor d;
    d.key = detail::next_system_key();
    d.name = name.empty() ? "system#" + std::to_string(d.key) : std::move(name);
    using Fn = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>) {
        d.sets.push_back(SetLabel::of_function(static_cast<Fn>(f)));
    } else if constexpr (std::is_function_v<std::remove_reference_t<F>>) {
        d.sets.push_back(SetLabel::of_function(&f));
    }
    d.runner = detail::make_runner(std::forward<F>(f));
    c.systems_.push_back(std::move(d));
    c.part_starts_.push_back(0);
    return c;
}

// A group of systems (callables or configs) with no order among them.
template <class... Fs>
SystemConfigs systems(Fs&&... parts) {
    SystemConfigs group;
    (group.add(to_configs(std::forward<Fs>(parts))), ...);
    return group;
}

// A group whose parts run in the order given.
template <class... Fs>
SystemConfigs chain(Fs&&... parts) {
    SystemConfigs group = systems(std::forward<Fs>(parts)...);
    group.chain();
    return group;
}

// Order constraints of a whole set against other sets.
class SetConfig {
  public:
    explicit SetConfig(SetLabel label) : label_(std::move(label)) {}
    SetConfig& before(const SetLabel& other) {
        before_.push_back(other);
        return *this;
    }
    template <class S>
    SetConfig& before() {
        return before(SetLabel::of<S>());
    }
    SetConfig& after(const SetLabel& other) {
        after_.push_back(other);
        return *this;
    }
    template <class S>
    SetConfig& after() {
        return after(SetLabel::of<S>());
    }
    const SetLabel& label() const { return label_; }
    const std::vector<SetLabel>& befores() const { return before_; }
    const std::vector<SetLabel>& afters() const { return after_; }

  private:
    SetLabel label_;
    std::vector<SetLabel> before_;
    std::vector<SetLabel> after_;
};

template <class S>
SetConfig system_set() {
    return SetConfig(SetLabel::of<S>());
}

}  // namespace veltrock::engine

// A system named after its function, for readable logs and ordering errors.
#define VELTROCK_SYSTEM(fn) ::veltrock::engine::system(fn, #fn)
