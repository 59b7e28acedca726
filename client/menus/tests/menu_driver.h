// Drives the menu like a player: an app with the menu and the UI fonts, laid out at 1600 x 900,
// clicked, typed into and read back. Headless by default (input is applied by a PreUpdate system
// between the input and the UI interaction systems); with Mode::Window the same calls become SDL
// events for a real window (run under scripts/with-xvfb.sh).
//
// Seams: an in-memory clipboard that can fail, a browser start that records instead of starting,
// the version channel held by the test, and a NetStarter whose handles come from `net_factory`.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/session/session.h"
#include "client/session/tests/playground_override.h"
#include "engine/clipboard.h"
#include "engine/input.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/time.h"
#include "engine/ui.h"
#include "engine/window.h"
#include "engine/window_plugin.h"
#include "net/tests/memory_star.h"
#include "net/utf8.h"
#include "net/version.h"

namespace veltrock::menu::testing {

struct ShownText {
    std::string text;
    engine::ui::FontId font;
    float size = 0;
    engine::Color color;
    engine::Entity entity;
};

// Collects the menu's log lines ("veltrock::menu" target) while it lives; replaces the process
// logger for that time.
class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    LogCapture() {
        engine::reset_logging();
        engine::LogSettings settings;
        settings.sinks = {sink_};
        engine::init_logging(settings);
    }
    ~LogCapture() { engine::reset_logging(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The menu's lines without their target.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Line& l : sink_->lines()) out.push_back(l.text);
        return out;
    }
    std::vector<Line> entries() const { return sink_->lines(); }

  private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<Line> lines() {
            std::lock_guard lock(this->mutex_);
            return lines_;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const std::string_view text(msg.payload.data(), msg.payload.size());
            constexpr std::string_view prefix = "veltrock::menu: ";
            if (text.substr(0, prefix.size()) == prefix)
                lines_.push_back({msg.level, std::string(text.substr(prefix.size()))});
        }
        void flush_() override {}

      private:
        std::vector<Line> lines_;
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// One frame's queued input.
struct InputStep {
    std::optional<glm::vec2> cursor;
    bool mouse_down = false;
    bool mouse_up = false;
    std::vector<engine::KeyCode> keys_down;
    std::vector<engine::KeyCode> keys_up;
    std::vector<engine::KeyEvent> key_events;
};

class MenuDriver {
  public:
    enum class Mode { Headless, Window };
    static constexpr int kWidth = 1600;
    static constexpr int kHeight = 900;

    explicit MenuDriver(Mode mode = Mode::Headless) : mode_(mode) {
        auto [sender, receiver] = net::version_channel();
        version.emplace(std::move(sender));
        app.add_plugin(engine::CorePlugins{});
        if (mode == Mode::Window)
            add_window();
        else
            app.add_plugin(engine::InputPlugin{});
        app.add_plugin(engine::ui::UiPlugin{});
        app.add_plugin(hud::HudPlugin{});
        app.add_plugin(MenuPlugin{std::move(receiver)});
        if (mode == Mode::Headless) add_headless_input();
        install_seams();
        world().resource_mut<engine::TimeUpdateStrategy>().fixed_step =
            std::chrono::nanoseconds(16'666'667);
    }

    // Every session the menus build runs on the playground; made before the app, gone after it.
    session::testing::PlaygroundOverride playground_{true};
    engine::App app;
    // The test's end of the version channel (the plugin never reaches the network).
    std::optional<net::VersionSender> version;
    engine::Clipboard clipboard = engine::Clipboard::in_memory();
    // Every browser start asked for (program and arguments); `browser_error` makes them fail.
    std::vector<std::vector<std::string>> browser_opened;
    std::optional<std::string> browser_error;
    // Every network role started, and where its handles come from: by default each role gets
    // a star of its own (`stars`, in start order), a host its loopback handle (peer 0 of a star
    // without guests), a guest the handle of guest 1.
    std::vector<net::NetMode> net_started;
    std::vector<std::unique_ptr<net::testing::MemoryStar>> stars;
    std::function<net::NetHandle(const net::NetMode&)> net_factory = [this](const net::NetMode& m) {
        auto star = std::make_unique<net::testing::MemoryStar>();
        net::NetHandle handle = std::holds_alternative<net::NetMode::Host>(m.value)
                                    ? star->take_handle(0)
                                    : star->take_handle(star->connect_guest());
        stars.push_back(std::move(star));
        return handle;
    };

    engine::World& world() { return app.world(); }
    MenuState& state() { return world().resource_mut<MenuState>(); }
    const MenuState& state_view() { return world().resource<MenuState>(); }
    bool menu_open() { return world().resource<MenuOpen>().value; }

    // Runs frames; false when the app asked to exit.
    bool frame(int n = 1) {
        for (int i = 0; i < n; ++i) {
            push_pending_to_sdl();
            if (app.update()) return false;
        }
        return true;
    }
    std::optional<engine::AppExit> frame_exit() {
        push_pending_to_sdl();
        return app.update();
    }

    // The one shown menu button with this label, or nothing (also when several are shown).
    std::optional<engine::Entity> button(std::string_view label) {
        std::optional<engine::Entity> found;
        for (auto [e, text] : world().query<const engine::ui::Text>()) {
            if (text.value != label) continue;
            const std::optional<engine::Entity> parent = world().parent(e);
            if (!parent || !world().has<MenuButton>(*parent) || !shown(*parent)) continue;
            if (found) return std::nullopt;
            found = parent;
        }
        return found;
    }
    // The shown text field carrying this action.
    std::optional<engine::Entity> field(MenuAction action) {
        for (auto [e, b] : world().query<const MenuButton>())
            if (b.action == action && !world().has<ButtonLook>(e) && shown(e)) return e;
        return std::nullopt;
    }

    // Presses and releases the left button over the centre of the labelled button.
    bool click(std::string_view label) {
        const std::optional<engine::Entity> e = button(label);
        EXPECT_TRUE(e) << "no single shown button \"" << label << "\"";
        return e && click_entity(*e);
    }
    bool click_field(MenuAction action) {
        const std::optional<engine::Entity> e = field(action);
        EXPECT_TRUE(e) << "no shown field " << static_cast<int>(action);
        return e && click_entity(*e);
    }
    bool click_entity(engine::Entity e) {
        const glm::vec2 c = centre(e);
        InputStep down;
        down.cursor = c;
        down.mouse_down = true;
        queue(std::move(down));
        InputStep up;
        up.mouse_up = true;
        queue(std::move(up));
        return frame(2);
    }
    // Moves the pointer (and runs a frame so the hover state follows).
    void move_to(glm::vec2 p) {
        InputStep s;
        s.cursor = p;
        queue(std::move(s));
        frame();
    }
    glm::vec2 centre(engine::Entity e) {
        const engine::ui::Rect r = world().get<engine::ui::ComputedNode>(e)->rect;
        return {r.x + r.width / 2, r.y + r.height / 2};
    }

    // Types the text, one key press (with its text) per character, in one frame.
    void type(std::string_view utf8) {
        InputStep s;
        for (char32_t c : engine::ui::decode_utf8(utf8)) {
            std::string ch = encode(c);
            engine::KeyEvent press;
            press.logical = engine::LogicalKey::of_character(ch);
            press.text = ch;
            s.key_events.push_back(press);
            engine::KeyEvent release = press;
            release.state = engine::ButtonState::Released;
            release.text.reset();
            s.key_events.push_back(release);
        }
        queue(std::move(s));
        frame();
    }
    // Presses and releases a named key (Enter, Escape, Backspace, ...).
    void key(engine::NamedKey named, int times = 1) {
        for (int i = 0; i < times; ++i) {
            const engine::KeyCode code = code_of(named);
            InputStep down;
            down.keys_down.push_back(code);
            engine::KeyEvent press;
            press.key = code;
            press.logical = engine::LogicalKey::of_named(named);
            down.key_events.push_back(press);
            queue(std::move(down));
            InputStep up;
            up.keys_up.push_back(code);
            engine::KeyEvent release = press;
            release.state = engine::ButtonState::Released;
            up.key_events.push_back(release);
            queue(std::move(up));
            frame(2);
        }
    }
    // Ctrl+V: Left Ctrl held while the v key goes down.
    void ctrl_v() {
        InputStep down;
        down.keys_down = {engine::KeyCode::ControlLeft, engine::KeyCode::V};
        engine::KeyEvent press;
        press.key = engine::KeyCode::V;
        press.logical = engine::LogicalKey::of_character("v");
        down.key_events.push_back(press);
        queue(std::move(down));
        InputStep up;
        up.keys_up = {engine::KeyCode::V, engine::KeyCode::ControlLeft};
        engine::KeyEvent release = press;
        release.state = engine::ButtonState::Released;
        up.key_events.push_back(release);
        queue(std::move(up));
        frame(2);
    }

    // The texts under the menu body (or the version box), in tree order.
    std::vector<ShownText> texts() { return texts_under<MenuBody>(); }
    std::vector<ShownText> version_texts() { return texts_under<VersionBox>(); }
    std::vector<std::string> text_values() {
        std::vector<std::string> out;
        for (const ShownText& t : texts()) out.push_back(t.text);
        return out;
    }
    std::vector<std::string> version_values() {
        std::vector<std::string> out;
        for (const ShownText& t : version_texts()) out.push_back(t.text);
        return out;
    }
    // The first text of the page (then of the version box) with this value.
    std::optional<ShownText> text(std::string_view value) {
        for (ShownText& t : texts())
            if (t.text == value) return t;
        for (ShownText& t : version_texts())
            if (t.text == value) return t;
        return std::nullopt;
    }
    template <class Marker>
    engine::Entity single() {
        std::optional<engine::Entity> found;
        for (auto [e, m] : world().query<const Marker>()) found = e;
        return *found;
    }

  private:
    bool shown(engine::Entity e) {
        const auto* c = world().get<engine::ui::ComputedNode>(e);
        return c && c->shown;
    }

    template <class Marker>
    std::vector<ShownText> texts_under() {
        std::vector<ShownText> out;
        collect(single<Marker>(), out);
        return out;
    }
    void collect(engine::Entity e, std::vector<ShownText>& out) {
        engine::World& w = world();
        if (const auto* t = w.get<engine::ui::Text>(e)) {
            const auto* f = w.get<engine::ui::TextFont>(e);
            const auto* c = w.get<engine::ui::TextColor>(e);
            out.push_back({t->value, f->font, f->size, c->color, e});
        }
        for (engine::Entity child : w.children(e)) collect(child, out);
    }

    void install_seams() {
        engine::World& w = world();
        w.insert_resource(clipboard);
        w.insert_resource(
            BrowserStart{[this](const std::string& program,
                                const std::vector<std::string>& args) -> engine::Status {
                if (browser_error) return engine::failure(*browser_error);
                browser_opened.push_back({program});
                browser_opened.back().insert(browser_opened.back().end(), args.begin(), args.end());
                return {};
            }});
        w.insert_resource(NetStarter{[this](net::NetMode mode) {
            net_started.push_back(mode);
            return net_factory(mode);
        }});
    }

    void add_headless_input() {
        engine::Window window;
        window.logical_size = {kWidth, kHeight};
        window.physical_size = {kWidth, kHeight};
        window.focused = true;
        world().insert_resource(window);
        auto pending = pending_;
        app.add_systems(engine::Stage::PreUpdate,
                        engine::system([pending](engine::World& w) { apply_step(w, *pending); },
                                       "menu_driver_input")
                            .after<engine::InputSystems>()
                            .before<engine::ui::UiInteractionSystems>());
    }

    static void apply_step(engine::World& w, std::deque<InputStep>& pending) {
        if (pending.empty()) return;
        InputStep s = std::move(pending.front());
        pending.pop_front();
        auto& win = w.resource_mut<engine::Window>();
        if (s.cursor) win.cursor_position = s.cursor;
        auto& mouse = w.resource_mut<engine::ButtonInput<engine::MouseButton>>();
        if (s.mouse_down) mouse.press(engine::MouseButton::Left);
        if (s.mouse_up) mouse.release(engine::MouseButton::Left);
        auto& keys = w.resource_mut<engine::ButtonInput<engine::KeyCode>>();
        for (engine::KeyCode k : s.keys_down) keys.press(k);
        for (engine::KeyCode k : s.keys_up) keys.release(k);
        auto& events = w.resource_mut<engine::Events<engine::KeyEvent>>();
        for (engine::KeyEvent& ev : s.key_events) events.send(std::move(ev));
    }

    void add_window() {
        engine::WindowSettings ws;
        ws.title = "Cragwend";
        ws.width = kWidth;
        ws.height = kHeight;
        ws.vsync = false;
        ws.resizable = false;
        app.add_plugin(engine::WindowPlugin{ws});
        app.add_plugin(engine::RenderPlugin{});
        app.insert_resource(engine::ClearColor{engine::Color::srgb(0.62f, 0.8f, 0.96f)});
    }

    void queue(InputStep s) { pending_->push_back(std::move(s)); }

    // In a window the queued step of each frame goes in as SDL events before the frame runs.
    void push_pending_to_sdl() {
        if (mode_ != Mode::Window || pending_->empty()) return;
        InputStep s = std::move(pending_->front());
        pending_->pop_front();
        SDL_Window* sdl = world().resource<engine::PrimaryWindow>().native->sdl();
        const Uint32 id = SDL_GetWindowID(sdl);
        if (s.cursor) {
            SDL_Event m{};
            m.type = SDL_MOUSEMOTION;
            m.motion.windowID = id;
            m.motion.x = static_cast<int>(s.cursor->x);
            m.motion.y = static_cast<int>(s.cursor->y);
            last_cursor_ = *s.cursor;
            SDL_PushEvent(&m);
        }
        for (bool down : {true, false}) {
            if (down ? !s.mouse_down : !s.mouse_up) continue;
            SDL_Event b{};
            b.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            b.button.windowID = id;
            b.button.button = SDL_BUTTON_LEFT;
            b.button.state = down ? SDL_PRESSED : SDL_RELEASED;
            b.button.clicks = 1;
            b.button.x = static_cast<int>(last_cursor_.x);
            b.button.y = static_cast<int>(last_cursor_.y);
            SDL_PushEvent(&b);
        }
        // Keys held without an event of their own (Ctrl) go down first and up last.
        for (engine::KeyCode k : s.keys_down)
            if (!has_event_for(s, k)) push_bare_key(id, k, true);
        for (const engine::KeyEvent& ev : s.key_events) push_key(id, ev, s);
        for (engine::KeyCode k : s.keys_up)
            if (!has_event_for(s, k)) push_bare_key(id, k, false);
    }

    static bool has_event_for(const InputStep& s, engine::KeyCode k) {
        for (const engine::KeyEvent& ev : s.key_events)
            if (ev.key == k) return true;
        return false;
    }

    static void push_bare_key(Uint32 id, engine::KeyCode code, bool down) {
        SDL_Event k{};
        k.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        k.key.windowID = id;
        k.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        k.key.keysym.scancode = static_cast<SDL_Scancode>(code);
        k.key.keysym.sym = SDL_GetKeyFromScancode(k.key.keysym.scancode);
        SDL_PushEvent(&k);
    }

    static void push_key(Uint32 id, const engine::KeyEvent& ev, const InputStep& s) {
        SDL_Event k{};
        const bool down = ev.state == engine::ButtonState::Pressed;
        k.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        k.key.windowID = id;
        k.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        k.key.keysym = keysym_of(ev, s);
        SDL_PushEvent(&k);
        if (!down || !ev.text) return;
        SDL_Event t{};
        t.type = SDL_TEXTINPUT;
        t.text.windowID = id;
        SDL_strlcpy(t.text.text, ev.text->c_str(), sizeof(t.text.text));
        SDL_PushEvent(&t);
    }

    static SDL_Keysym keysym_of(const engine::KeyEvent& ev, const InputStep& s) {
        SDL_Keysym sym{};
        bool ctrl = false;
        for (engine::KeyCode k : s.keys_down) ctrl |= k == engine::KeyCode::ControlLeft;
        sym.mod = ctrl ? KMOD_LCTRL : KMOD_NONE;
        if (ev.logical.kind == engine::LogicalKey::Kind::Named) {
            sym.scancode = static_cast<SDL_Scancode>(ev.key);
            sym.sym = SDL_GetKeyFromScancode(sym.scancode);
            return sym;
        }
        const std::string& c = ev.logical.character;
        // ASCII keys by their own key code; any other text has no key of its own here.
        sym.sym = c.size() == 1 ? static_cast<SDL_Keycode>(std::tolower(c[0])) : SDLK_UNKNOWN;
        sym.scancode = SDL_GetScancodeFromKey(sym.sym);
        return sym;
    }

    static engine::KeyCode code_of(engine::NamedKey k) {
        switch (k) {
            case engine::NamedKey::Enter:
                return engine::KeyCode::Enter;
            case engine::NamedKey::Escape:
                return engine::KeyCode::Escape;
            case engine::NamedKey::Backspace:
                return engine::KeyCode::Backspace;
            case engine::NamedKey::Tab:
                return engine::KeyCode::Tab;
            default:
                return engine::KeyCode::Unknown;
        }
    }

    static std::string encode(char32_t c) {
        std::string out;
        net::append_utf8(out, c);
        return out;
    }

    Mode mode_;
    std::shared_ptr<std::deque<InputStep>> pending_ = std::make_shared<std::deque<InputStep>>();
    glm::vec2 last_cursor_{0};
};

// The session the driven menu runs, if any.
inline const session::Session* session_of(MenuDriver& d) {
    return d.world().get_resource<session::Session>();
}

}  // namespace veltrock::menu::testing
