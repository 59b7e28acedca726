// The primary window: its settings, the state systems read and write, and the SDL window with
// its OpenGL 4.5 core context behind it.
#pragma once

#include <glm/vec2.hpp>
#include <memory>
#include <optional>
#include <string>

#include "engine/color.h"
#include "engine/input.h"
#include "engine/result.h"

struct SDL_Window;

namespace veltrock::engine {

class SdlInputTranslator;

struct WindowSettings {
    std::string title = "veltrock";
    uint32_t width = 1280;  // logical pixels
    uint32_t height = 720;
    float scale_factor = 1.0f;  // logical pixels per physical pixel is fixed at 1
    bool resizable = true;
    bool vsync = true;
};

enum class CursorGrabMode : uint8_t { None, Confined, Locked };

struct CursorOptions {
    bool visible = true;
    CursorGrabMode grab_mode = CursorGrabMode::None;
    bool operator==(const CursorOptions&) const = default;
};

// State of the primary window. The platform fills in focus, size and cursor position each frame;
// systems change the title, the cursor options or ask for the cursor to be moved.
struct Window {
    std::string title;
    glm::vec2 logical_size{0.0f};
    glm::ivec2 physical_size{0};
    float scale_factor = 1.0f;
    bool focused = false;
    bool close_requested = false;
    CursorOptions cursor;
    std::optional<glm::vec2> cursor_position;  // logical pixels, top left origin, inside only
    std::optional<glm::vec2> warp_to;          // consumed by the platform at the frame's end

    // Moves the cursor (logical pixels) once the frame's changes are applied.
    void set_cursor_position(glm::vec2 p) { warp_to = p; }
};

// The clear colour of the 3-D view, given in sRGB.
struct ClearColor {
    Color color = Color::srgb(0.17f, 0.17f, 0.17f);
};

class NativeWindow {
  public:
    // Opens the window with an OpenGL 4.5 core context; the reason when it cannot.
    static Result<std::unique_ptr<NativeWindow>> open(const WindowSettings& settings);
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // Fills the window state from the platform.
    void init_state(Window& state) const;
    // Takes every pending SDL event: input goes to `input`, window events to `state`.
    void pump_events(InputTargets& input, Window& state);
    // Applies the title, cursor options and a cursor warp that systems asked for.
    void apply(Window& state);
    void swap_buffers();
    glm::ivec2 drawable_size() const;
    SDL_Window* sdl() const { return window_; }

  private:
    NativeWindow() = default;
    SDL_Window* window_ = nullptr;
    void* gl_context_ = nullptr;
    std::unique_ptr<SdlInputTranslator> translator_;
    CursorOptions applied_cursor_;
    std::string applied_title_;
};

}  // namespace veltrock::engine
