// The controls system: physical keys, mouse buttons and the wheel into LocalControls, once a frame.
#include "client/session/controls.h"

#include <array>

#include "client/session/engine_names.h"
#include "engine/app.h"
#include "engine/input.h"
#include "engine/system.h"
#include "sim/input.h"

namespace veltrock::session {

namespace {

namespace Buttons = sim::Buttons;

struct KeyBit {
    KeyCode key;
    std::uint16_t bit;
};

// Keys read while held. Either Shift runs.
constexpr std::array kHeldKeys{
    KeyBit{KeyCode::ShiftLeft, Buttons::RUN},
    KeyBit{KeyCode::ShiftRight, Buttons::RUN},
    KeyBit{KeyCode::F, Buttons::THROW},
};

// Keys read on the frame they go down.
constexpr std::array kPressKeys{
    KeyBit{KeyCode::Space, Buttons::JUMP},   KeyBit{KeyCode::E, Buttons::USE},
    KeyBit{KeyCode::Q, Buttons::DROP},       KeyBit{KeyCode::C, Buttons::STAND_UP},
    KeyBit{KeyCode::R, Buttons::RESTART},    KeyBit{KeyCode::H, Buttons::BUDDY},
};

// +1 when either key of the positive pair is held, -1 for the negative pair; 0 for both or none.
std::int8_t axis(const ButtonInput<KeyCode>& keys, KeyCode plus, KeyCode plus_arrow, KeyCode minus,
                 KeyCode minus_arrow) {
    const int up = keys.any_pressed({plus, plus_arrow}) ? 1 : 0;
    const int down = keys.any_pressed({minus, minus_arrow}) ? 1 : 0;
    return static_cast<std::int8_t>(up - down);
}

std::uint16_t held_bits(const ButtonInput<KeyCode>& keys, const ButtonInput<MouseButton>& mouse) {
    std::uint16_t bits = 0;
    for (const KeyBit& k : kHeldKeys)
        if (keys.pressed(k.key)) bits |= k.bit;
    if (mouse.pressed(MouseButton::Left)) bits |= Buttons::PRIMARY;
    if (mouse.pressed(MouseButton::Right)) bits |= Buttons::SECONDARY;
    return bits;
}

std::uint16_t press_bits(const ButtonInput<KeyCode>& keys, const ButtonInput<MouseButton>& mouse) {
    std::uint16_t bits = 0;
    for (const KeyBit& k : kPressKeys)
        if (keys.just_pressed(k.key)) bits |= k.bit;
    if (mouse.just_pressed(MouseButton::Left)) bits |= Buttons::PRIMARY_PRESSED;
    return bits;
}

// One step per event by the sign of its vertical amount; a sideways scroll (0) counts nothing.
float wheel_steps(engine::SystemContext& ctx) {
    const auto* wheel = ctx.get_resource<engine::Events<engine::MouseWheelEvent>>();
    if (!wheel) return 0.0f;
    float steps = 0.0f;
    auto& cursor = ctx.local<engine::EventCursor<engine::MouseWheelEvent>>();
    for (const engine::MouseWheelEvent& e : wheel->read(cursor)) {
        if (e.y > 0.0f) steps += 1.0f;
        if (e.y < 0.0f) steps -= 1.0f;
    }
    return steps;
}

void read_active(LocalControls& c, const ButtonInput<KeyCode>& keys,
                 const ButtonInput<MouseButton>& mouse) {
    c.forward = axis(keys, KeyCode::W, KeyCode::ArrowUp, KeyCode::S, KeyCode::ArrowDown);
    c.right = axis(keys, KeyCode::D, KeyCode::ArrowRight, KeyCode::A, KeyCode::ArrowLeft);
    c.held = held_bits(keys, mouse) | c.script_held;
    if (c.forced_forward != 0) c.forward = c.forced_forward;
    c.pressed |= press_bits(keys, mouse);
}

}  // namespace

void read_local_controls(engine::SystemContext& ctx) {
    auto* controls = ctx.get_resource_mut<LocalControls>();
    if (!controls) return;
    controls->wheel = wheel_steps(ctx);
    // `active` is still last frame's: the cursor grab runs after this system, so the click that
    // grabs the cursor presses nothing.
    if (!controls->active) {
        controls->held = 0;
        controls->forward = 0;
        controls->right = 0;
        return;
    }
    static const ButtonInput<KeyCode> kNoKeys;
    static const ButtonInput<MouseButton> kNoButtons;
    const auto* keys = ctx.get_resource<ButtonInput<KeyCode>>();
    const auto* mouse = ctx.get_resource<ButtonInput<MouseButton>>();
    read_active(*controls, keys ? *keys : kNoKeys, mouse ? *mouse : kNoButtons);
}

void ControlsPlugin::build(engine::App& app) const {
    app.insert_resource(LocalControls{});
    app.add_systems(engine::Stage::Update,
                    engine::system(read_local_controls, "read_local_controls").in_set<ControlsSet>());
}

}  // namespace veltrock::session
