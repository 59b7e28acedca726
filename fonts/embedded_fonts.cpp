/*
 * Presents font bytes linked in as extern arrays as read-only spans. Nothing is copied, and the
 * arrays have static storage, so a span stays valid for the whole run.
 */
#include "fonts/embedded_fonts.h"

#include <cstddef>

namespace veltrock::fonts {
namespace data {
extern const unsigned char fredoka_500[];
extern const std::size_t fredoka_500_size;
extern const unsigned char fredoka_600[];
extern const std::size_t fredoka_600_size;
extern const unsigned char fredoka_700[];
extern const std::size_t fredoka_700_size;
}  // namespace data

Bytes fredoka_500() {
    return {data::fredoka_500, data::fredoka_500_size};
}
Bytes fredoka_600() {
    return {data::fredoka_600, data::fredoka_600_size};
}
Bytes fredoka_700() {
    return {data::fredoka_700, data::fredoka_700_size};
}

}  // namespace veltrock::fonts
