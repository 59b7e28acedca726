// The clipboard, plain text: the system's (through SDL), or an in-memory one for tests and
// tools. The system clipboard works while the platform's video subsystem is up (a window
// exists); without one every read fails and every write is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace veltrock::engine {

class Clipboard {
  public:
    // The system clipboard.
    Clipboard() = default;
    // A clipboard held in memory, shared by every copy of the returned value (so that two apps
    // in one process can hand text to each other).
    static Clipboard in_memory(std::optional<std::string> text = std::nullopt);

    // The clipboard's text, or nothing when it cannot be read.
    std::optional<std::string> get_text() const;
    // Puts text on the clipboard; false when that failed.
    bool set_text(const std::string& text) const;

    // In-memory clipboards only: from now on every read and write fails (or works again).
    void set_failing(bool failing) const;
    bool in_memory_only() const { return memory_ != nullptr; }

  private:
    struct Memory {
        std::optional<std::string> text;
        bool failing = false;
    };
    std::shared_ptr<Memory> memory_;
};

}  // namespace veltrock::engine
