/*
 * Keeps files in memory under paths that begin with a fixed scheme. Inserting checks the path and
 * copies the bytes; text goes in and out through the same byte store. Lookups hand out views into
 * the stored bytes, not copies, so a caller must not hold one longer than its entry.
 */
#include "engine/asset.h"

namespace veltrock::engine {

bool EmbeddedAssets::valid_path(std::string_view path) {
    // A path shorter than the scheme fails here too, so the next substr starts within the path.
    if (path.substr(0, kScheme.size()) != kScheme) return false;
    std::string_view rest = path.substr(kScheme.size());
    if (rest.empty()) return false;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        // After a trailing slash the rest is empty, and the next pass rejects it as an empty
        // segment: "a/b" passes, "a/" and "a//b" do not.
        rest.remove_prefix(slash + 1);
    }
}

bool EmbeddedAssets::insert(std::string_view path, std::span<const unsigned char> bytes) {
    if (!valid_path(path)) return false;
    // Inserting under an existing path replaces its bytes, and views handed out for the old ones
    // become invalid.
    entries_.insert_or_assign(std::string(path),
                              std::vector<unsigned char>(bytes.begin(), bytes.end()));
    return true;
}

bool EmbeddedAssets::insert_text(std::string_view path, std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    return insert(path, std::span<const unsigned char>(data, text.size()));
}

std::optional<std::span<const unsigned char>> EmbeddedAssets::bytes(std::string_view path) const {
    const auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return std::span<const unsigned char>(it->second);
}

std::optional<std::string_view> EmbeddedAssets::text(std::string_view path) const {
    const auto b = bytes(path);
    if (!b) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

std::vector<std::string> EmbeddedAssets::paths() const {
    std::vector<std::string> out;
    for (const auto& [path, data] : entries_) out.push_back(path);
    return out;
}

std::string embedded_path(std::string_view relative) {
    return std::string(EmbeddedAssets::kScheme) + std::string(relative);
}

}  // namespace veltrock::engine
