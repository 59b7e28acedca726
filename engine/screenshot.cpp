/*
 * Flips raw OpenGL pixels into a top-down opaque image and writes such an image to disk with
 * stb_image_write. The writer picks the encoder from the file extension and reports each outcome
 * as a value holding a log line and, on failure, the bare reason.
 */
#include "engine/screenshot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace veltrock::engine {

// The buffer must hold height rows of width * 4 bytes, packed without row padding.
CapturedImage CapturedImage::from_gl_rows(int width, int height, std::vector<uint8_t> rgba) {
    CapturedImage img;
    img.width = width;
    img.height = height;
    img.rgba.resize(rgba.size());
    const size_t row = static_cast<size_t>(width) * 4;
    // With height 3, output row 0 comes from input row 2, row 1 from row 1 and row 2 from row 0.
    for (int y = 0; y < height; ++y)
        std::memcpy(&img.rgba[static_cast<size_t>(y) * row],
                    &rgba[static_cast<size_t>(height - 1 - y) * row], row);
    // Alpha is every fourth byte starting at index 3. Overwriting it keeps translucent framebuffer
    // pixels from showing as see-through in the file.
    for (size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
    return img;
}

ImageWrite write_image_file(const std::string& path, const CapturedImage& image) {
    auto fail = [&](const std::string& why) {
        return ImageWrite{false, "screenshot " + path + ": " + why, why};
    };
    if (image.width <= 0 || image.height <= 0) return fail("nothing captured");
    std::string ext = std::filesystem::path(path).extension().string();
    // Lowercasing makes "shot.PNG" match ".png". The unsigned char parameter matters because
    // tolower is undefined for negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const char* p = path.c_str();
    const int w = image.width, h = image.height;
    const uint8_t* data = image.rgba.data();
    int ok = 0;
    // Cleared so that an error left by an earlier call is not reported as the cause of this one.
    errno = 0;
    if (ext == ".png")
        ok = stbi_write_png(p, w, h, 4, data, w * 4);
    else if (ext == ".jpg" || ext == ".jpeg")
        ok = stbi_write_jpg(p, w, h, 4, data, 95);
    else if (ext == ".bmp")
        ok = stbi_write_bmp(p, w, h, 4, data);
    else if (ext == ".tga")
        ok = stbi_write_tga(p, w, h, 4, data);
    else
        return fail("unknown image format \"" + ext + "\"");
    // The encoders return 0 on failure without a reason, so the system's error text is added only
    // when errno was set.
    if (!ok)
        return fail(errno != 0 ? "could not be written (" + std::string(std::strerror(errno)) + ")"
                               : std::string("could not be written"));
    return ImageWrite{true, "screenshot saved to " + path, {}};
}

}  // namespace veltrock::engine
