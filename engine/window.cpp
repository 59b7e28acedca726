/*
 * Opens an SDL window with an OpenGL 4.5 core context and keeps it in step with a Window state
 * object. open starts SDL video, then creates the window and the context; init_state fills the
 * state once from what SDL reports. After that, pump_events carries SDL's events into the input
 * targets and the state, while apply carries title, cursor and warp requests from the state back
 * to SDL. The applied_ members remember what SDL was last given, so unchanged settings cost no
 * calls.
 */
#include "engine/window.h"

#include <SDL.h>

#include "engine/input_sdl.h"

namespace veltrock::engine {
namespace {

// Video drivers that show nobody a window. SDL falls back to them when there is no display;
// they count only when SDL_VIDEODRIVER names a driver on purpose.
constexpr const char* kInvisibleDrivers[] = {"offscreen", "dummy"};

// The invisible driver SDL fell back to by itself, if it did.
const char* invisible_fallback() {
    // The hint also reflects the environment variable of the same name, so either way of asking
    // for a driver counts.
    const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
    const char* driver = SDL_GetCurrentVideoDriver();
    if ((asked && *asked) || !driver) return nullptr;
    for (const char* name : kInvisibleDrivers)
        if (SDL_strcasecmp(driver, name) == 0) return driver;
    return nullptr;
}

Status init_video() {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) return {};
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return failure(std::string("SDL video: ") + SDL_GetError());
    }
    if (const char* driver = invisible_fallback()) {
        // Composed before the quit, while the driver is still running.
        Failure none{std::string("SDL video: no display; only the \"") + driver +
                     "\" driver started, which shows nothing"};
        // Without this, the next call would find video already initialised and accept the
        // invisible driver at the check above.
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return none;
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<NativeWindow>> NativeWindow::open(const WindowSettings& settings) {
    if (Status video = init_video(); !video) return failure(video.error());
    // SDL reads these attributes when it creates the window and the context, so they must be set
    // before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);  // the 3-D pass has its own depth target
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);

    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN;
    if (settings.resizable) flags |= SDL_WINDOW_RESIZABLE;
    // Created before the SDL window so that a failure below runs the destructor, which releases
    // what exists by then and shuts video down again. The error text is built before that cleanup.
    std::unique_ptr<NativeWindow> w(new NativeWindow());
    w->window_ = SDL_CreateWindow(settings.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                  SDL_WINDOWPOS_CENTERED, static_cast<int>(settings.width),
                                  static_cast<int>(settings.height), flags);
    if (!w->window_) return failure(std::string("SDL window: ") + SDL_GetError());
    w->gl_context_ = SDL_GL_CreateContext(w->window_);
    if (!w->gl_context_) return failure(std::string("OpenGL 4.5 core context: ") + SDL_GetError());
    // The swap interval belongs to the current context, so this has to come first.
    SDL_GL_MakeCurrent(w->window_, w->gl_context_);
    SDL_GL_SetSwapInterval(settings.vsync ? 1 : 0);
    w->translator_ = std::make_unique<SdlInputTranslator>();
    w->applied_title_ = settings.title;
    // Makes SDL send text input events, which carry typed characters, besides the plain key
    // events.
    SDL_StartTextInput();
    return w;
}

// Reverse order of creation: the context needs its window, and both need the video subsystem. The
// checks cover a window that open gave up on halfway.
NativeWindow::~NativeWindow() {
    if (gl_context_) SDL_GL_DeleteContext(gl_context_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void NativeWindow::init_state(Window& state) const {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    state.title = applied_title_;
    state.logical_size = glm::vec2(static_cast<float>(w), static_cast<float>(h));
    // Asked for separately, since the drawable's size in pixels can differ from the window size
    // SDL uses for layout and mouse coordinates.
    state.physical_size = drawable_size();
    state.scale_factor = 1.0f;
    state.focused = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

// Drains the whole queue. The translator sees each event first, and what it handles skips the
// window cases below, except that mouse motion also updates the cursor position.
void NativeWindow::pump_events(InputTargets& input, Window& state) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (translator_->handle(e, input)) {
            if (e.type == SDL_MOUSEMOTION)
                state.cursor_position =
                    glm::vec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
            continue;
        }
        if (e.type == SDL_QUIT) {
            // Only records the request; the window stays open until its owner destroys it. SDL may
            // send both a close and a quit event for one click, and setting the flag twice does no
            // harm.
            state.close_requested = true;
        } else if (e.type == SDL_WINDOWEVENT) {
            switch (e.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    state.close_requested = true;
                    break;
                case SDL_WINDOWEVENT_FOCUS_GAINED:
                    state.focused = true;
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    state.focused = false;
                    // Keys released while away would otherwise stay held.
                    input.release_all();
                    break;
                case SDL_WINDOWEVENT_LEAVE:
                    // An empty position means the pointer is outside the window, so no stale place
                    // is left behind.
                    state.cursor_position.reset();
                    break;
                // Sent for size changes made by the program as well as by the user, unlike
                // SDL_WINDOWEVENT_RESIZED. The event carries only the window size, so the drawable
                // size is queried again.
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    state.logical_size = glm::vec2(static_cast<float>(e.window.data1),
                                                   static_cast<float>(e.window.data2));
                    state.physical_size = drawable_size();
                    break;
                default:
                    break;
            }
        }
    }
    // Called once the queue is empty, so the translator sees the complete batch first.
    translator_->flush(input);
}

void NativeWindow::apply(Window& state) {
    if (state.title != applied_title_) {
        SDL_SetWindowTitle(window_, state.title.c_str());
        applied_title_ = state.title;
    }
    // All three cursor calls are made on a change in any cursor field, so going from Locked to
    // Confined turns relative mode off and the grab on in one step.
    if (state.cursor != applied_cursor_) {
        bool locked = state.cursor.grab_mode == CursorGrabMode::Locked;
        SDL_SetRelativeMouseMode(locked ? SDL_TRUE : SDL_FALSE);
        SDL_SetWindowGrab(
            window_, state.cursor.grab_mode == CursorGrabMode::Confined ? SDL_TRUE : SDL_FALSE);
        // Locked hides the cursor even when visible is set; leaving Locked brings it back if
        // visible still holds.
        SDL_ShowCursor(state.cursor.visible && !locked ? SDL_ENABLE : SDL_DISABLE);
        applied_cursor_ = state.cursor;
    }
    if (state.warp_to) {
        SDL_WarpMouseInWindow(window_, static_cast<int>(state.warp_to->x),
                              static_cast<int>(state.warp_to->y));
        // Stored at once, so readers see the new position before SDL reports the motion. Clearing
        // the request makes each warp happen once.
        state.cursor_position = state.warp_to;
        state.warp_to.reset();
    }
}

// Can block until the display refreshes when vsync is on.
void NativeWindow::swap_buffers() {
    SDL_GL_SwapWindow(window_);
}

glm::ivec2 NativeWindow::drawable_size() const {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    return {w, h};
}

}  // namespace veltrock::engine
