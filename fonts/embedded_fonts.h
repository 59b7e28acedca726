#pragma once
// The three Fredoka weights the game embeds (static TrueType files, SIL Open Font License).
#include <cstdint>
#include <span>

namespace veltrock::fonts {

using Bytes = std::span<const std::uint8_t>;

Bytes fredoka_500();  // Medium
Bytes fredoka_600();  // SemiBold
Bytes fredoka_700();  // Bold

}  // namespace veltrock::fonts
