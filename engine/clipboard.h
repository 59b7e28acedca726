// The system clipboard, plain text. Works while the platform's video subsystem is up (a window
// exists); without one every read fails and every write is refused.
#pragma once

#include <optional>
#include <string>

namespace veltrock::engine {

class Clipboard {
  public:
    // The clipboard's text, or nothing when it cannot be read.
    std::optional<std::string> get_text() const;
    // Puts text on the clipboard; false when that failed.
    bool set_text(const std::string& text) const;
};

}  // namespace veltrock::engine
