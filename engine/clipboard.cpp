#include "engine/clipboard.h"

#include <SDL.h>

namespace veltrock::engine {

Clipboard Clipboard::in_memory(std::optional<std::string> text) {
    Clipboard c;
    c.memory_ = std::make_shared<Memory>();
    c.memory_->text = std::move(text);
    return c;
}

void Clipboard::set_failing(bool failing) const {
    if (memory_) memory_->failing = failing;
}

std::optional<std::string> Clipboard::get_text() const {
    if (memory_) {
        if (memory_->failing) return std::nullopt;
        // An empty clipboard reads as an empty text, as the system's does.
        return memory_->text.value_or(std::string());
    }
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
    if (memory_) {
        if (memory_->failing) return false;
        memory_->text = text;
        return true;
    }
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return false;
    return SDL_SetClipboardText(text.c_str()) == 0;
}

}  // namespace veltrock::engine
