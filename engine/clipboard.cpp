#include "engine/clipboard.h"

#include <SDL.h>

namespace veltrock::engine {

std::optional<std::string> Clipboard::get_text() const {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return std::nullopt;
    char* text = SDL_GetClipboardText();
    if (!text) return std::nullopt;
    std::string result(text);
    SDL_free(text);
    // SDL returns an empty text both for an empty clipboard and for a failure.
    if (result.empty() && SDL_HasClipboardText() == SDL_FALSE) return std::string();
    return result;
}

bool Clipboard::set_text(const std::string& text) const {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
    return SDL_SetClipboardText(text.c_str()) == 0;
}

}  // namespace veltrock::engine
