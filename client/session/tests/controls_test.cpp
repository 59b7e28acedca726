// The controls system in a windowless app: keys, buttons and wheel events written by a test
// system after the engine's input collection, read back from LocalControls.
#include "client/session/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "engine/plugins.h"
#include "engine/window_plugin.h"

namespace veltrock::session {
namespace {

namespace Buttons = sim::Buttons;

// What the "platform" holds down and sends in the next frame.
struct FakeInput {
    // Keys and buttons describe a state and stay down until the next frame replaces them, while
    // the wheel and key events are sent once and then cleared.
    std::vector<KeyCode> keys = {};
    std::vector<MouseButton> buttons = {};
    std::vector<MouseWheelEvent> wheel = {};
    std::vector<engine::KeyEvent> key_events = {};
};

// Presses what the frame holds (a key already down stays down) and releases everything else, as
// a platform's events would.
void apply_fake_input(engine::World& w) {
    auto& fake = w.resource_mut<FakeInput>();
    auto& keys = w.resource_mut<ButtonInput<KeyCode>>();
    auto& mouse = w.resource_mut<ButtonInput<MouseButton>>();
    const auto listed = [](const auto& list, auto item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // Loops over a copy, because release() changes the set of pressed keys that is being walked.
    for (KeyCode k : std::set<KeyCode>(keys.all_pressed()))
        if (!listed(fake.keys, k)) keys.release(k);
    for (MouseButton b : std::set<MouseButton>(mouse.all_pressed()))
        if (!listed(fake.buttons, b)) mouse.release(b);
    // Releases come first and presses second, so a key that both the last frame and this one hold
    // is not released in between and does not count as pressed anew.
    for (KeyCode k : fake.keys) keys.press(k);
    for (MouseButton b : fake.buttons) mouse.press(b);
    for (const MouseWheelEvent& e : fake.wheel) w.resource_mut<engine::Events<MouseWheelEvent>>().send(e);
    for (const engine::KeyEvent& e : fake.key_events)
        w.resource_mut<engine::Events<engine::KeyEvent>>().send(e);
    // Without this, a frame run without a new FakeInput would send the same events again.
    fake.wheel.clear();
    fake.key_events.clear();
}

class ControlsApp {
  public:
    ControlsApp() {
        app_.add_plugins(engine::CorePlugins{}, engine::InputPlugin{}, ControlsPlugin{});
        app_.insert_resource(FakeInput{});
        // Placed after the engine's own collection so that this frame's presses are not
        // overwritten by it, and in PreUpdate so that read_local_controls, which runs in Update,
        // sees them in the same frame.
        app_.add_systems(engine::Stage::PreUpdate,
                         engine::system(apply_fake_input, "fake_input").after<engine::InputSystems>());
    }
    LocalControls& controls() { return app_.world().resource_mut<LocalControls>(); }
    // One frame with these keys and buttons held (pressed this frame if they were up).
    const LocalControls& frame(FakeInput input) {
        // Replaces the whole input, so whatever the new frame does not list is released. frame({})
        // therefore means that everything is let go.
        app_.world().resource_mut<FakeInput>() = std::move(input);
        EXPECT_FALSE(app_.update());
        // This is the live resource, not a copy: the next frame changes what an earlier returned
        // reference shows, so check it before running another.
        return controls();
    }
    engine::App& app() { return app_; }

  private:
    engine::App app_;
};

MouseWheelEvent wheel(float x, float y) {
    return MouseWheelEvent{x, y, engine::WheelUnit::Line};
}

struct ControlsCase {
    const char* name;
    LocalControls before;  // what the other writers left (active, forced_forward, ...)
    FakeInput input;
    std::int8_t forward;
    std::int8_t right;
    std::uint16_t held;
    std::uint16_t pressed;
    float wheel;
};

// Builds what other writers leave in the resource before the controls system runs: press bits not
// yet taken, a forced walk, and buttons held by a script.
LocalControls active(std::uint16_t pressed = 0, std::int8_t forced_forward = 0,
                     std::uint16_t script_held = 0) {
    LocalControls c;
    c.active = true;
    c.pressed = pressed;
    c.forced_forward = forced_forward;
    c.script_held = script_held;
    return c;
}

LocalControls inactive(std::uint16_t pressed, std::uint16_t script_held = 0) {
    // The forced walk of -1 is there on purpose: the expected forward of 0 then shows that
    // inactive controls ignore it as well as the keys.
    LocalControls c = active(pressed, -1, script_held);
    c.active = false;
    return c;
}

TEST(ReadLocalControls, Table) {
    // Opposite keys cancel, and two keys for one direction count once. The left mouse button sets
    // a held bit and a press bit, the right one just a held bit. Wheel events count by the sign of
    // their vertical part, not its size: 1, 2, 1 and -3 give 1 + 1 + 1 - 1 = 2, and 0.05, -0.01,
    // -0.5 give -1. Inactive controls still count the wheel and keep press bits already there, but
    // add none and report nothing as held.
    const std::vector<ControlsCase> cases = {
        {"W with S", active(), {{KeyCode::W, KeyCode::S}}, 0, 0, 0, 0, 0},
        {"W with Up", active(), {{KeyCode::W, KeyCode::ArrowUp}}, 1, 0, 0, 0, 0},
        {"Down alone", active(), {{KeyCode::ArrowDown}}, -1, 0, 0, 0, 0},
        {"A with Left", active(), {{KeyCode::A, KeyCode::ArrowLeft}}, 0, -1, 0, 0, 0},
        {"D with Left", active(), {{KeyCode::D, KeyCode::ArrowLeft}}, 0, 0, 0, 0, 0},
        {"Right arrow", active(), {{KeyCode::ArrowRight}}, 0, 1, 0, 0, 0},
        {"left Shift", active(), {{KeyCode::ShiftLeft}}, 0, 0, Buttons::RUN, 0, 0},
        {"right Shift", active(), {{KeyCode::ShiftRight}}, 0, 0, Buttons::RUN, 0, 0},
        {"both Shifts and F", active(), {{KeyCode::ShiftLeft, KeyCode::ShiftRight, KeyCode::F}},
         0, 0, Buttons::RUN | Buttons::THROW, 0, 0},
        {"mouse buttons", active(), {{}, {MouseButton::Left, MouseButton::Right}}, 0, 0,
         Buttons::PRIMARY | Buttons::SECONDARY, Buttons::PRIMARY_PRESSED, 0},
        {"press keys", active(),
         {{KeyCode::Space, KeyCode::E, KeyCode::Q, KeyCode::C, KeyCode::R, KeyCode::H}}, 0, 0, 0,
         Buttons::JUMP | Buttons::USE | Buttons::DROP | Buttons::STAND_UP | Buttons::RESTART |
             Buttons::BUDDY,
         0},
        {"press bits are ORed in", active(Buttons::USE), {{KeyCode::Space}}, 0, 0, 0,
         Buttons::USE | Buttons::JUMP, 0},
        {"script_held joins held", active(0, 0, Buttons::SECONDARY), {{KeyCode::F}}, 0, 0,
         Buttons::SECONDARY | Buttons::THROW, 0, 0},
        {"forced_forward beats W", active(0, -1), {{KeyCode::W}}, -1, 0, 0, 0, 0},
        {"inactive with keys held", inactive(Buttons::USE, Buttons::RUN),
         {{KeyCode::W, KeyCode::D, KeyCode::ShiftLeft, KeyCode::Space}, {MouseButton::Left},
          {wheel(0, 1)}},
         0, 0, 0, Buttons::USE, 1},
        {"three up, one down", active(), {{}, {}, {wheel(0, 1), wheel(0, 2), wheel(0, 1), wheel(0, -3)}},
         0, 0, 0, 0, 2},
        {"a fine scroll keeps its sign", active(), {{}, {}, {wheel(0, 0.05f), wheel(0, -0.01f), wheel(0, -0.5f)}},
         0, 0, 0, 0, -1},
        {"sideways scroll", active(), {{}, {}, {wheel(1, 0), wheel(-2, 0)}}, 0, 0, 0, 0, 0},
    };
    for (const ControlsCase& c : cases) {
        // Each row needs a fresh app: a key still down from the row before would not count as
        // newly pressed, and press bits pile up until something takes them.
        ControlsApp app;
        app.controls() = c.before;
        const LocalControls& out = app.frame(c.input);
        EXPECT_EQ(out.forward, c.forward) << c.name;
        EXPECT_EQ(out.right, c.right) << c.name;
        EXPECT_EQ(out.held, c.held) << c.name;
        EXPECT_EQ(out.pressed, c.pressed) << c.name;
        EXPECT_EQ(out.wheel, c.wheel) << c.name;
        // Nothing else is the system's to write.
        EXPECT_EQ(out.active, c.before.active) << c.name;
        EXPECT_EQ(out.forced_forward, c.before.forced_forward) << c.name;
        EXPECT_EQ(out.script_held, c.before.script_held) << c.name;
    }
}

TEST(ReadLocalControls, PluginInsertsTheDefaultAndRunsInControlsSet) {
    ControlsApp app;
    EXPECT_EQ(app.controls(), LocalControls{});
    const auto order = app.app().system_order(engine::Stage::Update);
    EXPECT_NE(std::find(order.begin(), order.end(), "read_local_controls"), order.end());
    // A system ordered after the set sees this frame's reading.
    std::int8_t seen = 0;
    // `after<ControlsSet>` is what fixes the order within Update. Without it this system could run
    // first and see the default 0.
    app.app().add_systems(engine::Stage::Update,
                          engine::system([&seen](engine::World& w) {
                              seen = w.resource<LocalControls>().forward;
                          }).after<ControlsSet>());
    app.controls().active = true;
    app.frame({{KeyCode::W}});
    EXPECT_EQ(seen, 1);
}

TEST(ReadLocalControls, WheelIsCountedOnceAndWrittenEveryFrame) {
    ControlsApp app;
    // The counts of one frame are added up, and the field is written anew each frame. That is why
    // the next, empty frame must read 0 and not a left-over 2.
    EXPECT_EQ(app.frame({{}, {}, {wheel(0, 1), wheel(0, 1)}}).wheel, 2.0f);
    // The events are still buffered this frame; the system's own cursor has read them.
    EXPECT_EQ(app.frame({}).wheel, 0.0f);
    EXPECT_EQ(app.frame({{}, {}, {wheel(0, -1)}}).wheel, -1.0f);
}

TEST(ReadLocalControls, TheGrabbingClickPressesNothing) {
    ControlsApp app;
    // The click that grabs the cursor lands while the controls are still inactive.
    EXPECT_EQ(app.frame({{}, {MouseButton::Left}}).pressed, 0);
    app.controls().active = true;  // the cursor grab, after the controls system
    // The button has been down since the frame before, so it is held but not newly pressed. The
    // click that grabbed the cursor thus gives PRIMARY without PRIMARY_PRESSED.
    const LocalControls& held = app.frame({{}, {MouseButton::Left}});
    EXPECT_EQ(held.held, Buttons::PRIMARY);
    EXPECT_EQ(held.pressed, 0);
    // The button has to come up first, or the next frame would not count as a new press.
    EXPECT_EQ(app.frame({}).held, 0);
    EXPECT_EQ(app.frame({{}, {MouseButton::Left}}).pressed, Buttons::PRIMARY_PRESSED);
}

TEST(ReadLocalControls, HeldKeysAreHeldOnlyWhileDown) {
    ControlsApp app;
    app.controls().active = true;
    // W shows up in `forward` and adds no bit to `held`, so RUN stands there alone.
    EXPECT_EQ(app.frame({{KeyCode::W, KeyCode::ShiftLeft}}).held, Buttons::RUN);
    const LocalControls& up = app.frame({});
    EXPECT_EQ(up.held, 0);
    EXPECT_EQ(up.forward, 0);
}

TEST(ReadLocalControls, PhysicalKeysNotTheLayoutsCharacters) {
    ControlsApp app;
    app.controls().active = true;
    // On AZERTY the key in W's place types "z"; the key in Z's place types "w".
    engine::KeyEvent w_place{KeyCode::W, engine::LogicalKey::of_character("z"),
                             engine::ButtonState::Pressed, false, std::string("z")};
    // The press is given both ways, as a key code and as a typed character, and they disagree. The
    // code decides, so "z" from W's place walks forward, and "w" from Z's place below does
    // nothing.
    EXPECT_EQ(app.frame({{KeyCode::W}, {}, {}, {w_place}}).forward, 1);
    engine::KeyEvent z_place{KeyCode::Z, engine::LogicalKey::of_character("w"),
                             engine::ButtonState::Pressed, false, std::string("w")};
    EXPECT_EQ(app.frame({{KeyCode::Z}, {}, {}, {z_place}}).forward, 0);
}

class ControlsPacking : public testing::PlaygroundTest {};

TEST_F(ControlsPacking, SpaceInTwoFramesIsOneJumpInTheNextTick) {
    ControlsApp app;
    app.controls().active = true;
    app.frame({{KeyCode::Space}});
    // The empty frame releases Space, which makes the third frame a second real press and not the
    // same one held on.
    app.frame({});
    app.frame({{KeyCode::Space}});
    // Press bits stay in the resource from frame to frame until a tick takes them. They are ORed,
    // so two presses before a tick leave a single JUMP bit.
    EXPECT_EQ(app.controls().pressed, Buttons::JUMP);

    Session s = Session::solo();
    const std::uint64_t first = s.next_local_tick;
    // Records two ticks at once, `first` and `first + 1`. The press goes into the earlier one
    // alone and is then cleared from the controls, so it can't act again in a later tick.
    s.record_local_input(first + 1, app.controls());
    EXPECT_EQ(s.pending.at(first).at(0).buttons, Buttons::JUMP);
    EXPECT_EQ(s.pending.at(first + 1).at(0).buttons, 0);
    EXPECT_EQ(app.controls().pressed, 0);
}

}  // namespace
}  // namespace veltrock::session
