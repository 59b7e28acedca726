// Captured window images and writing them to files (PNG, or another format by the extension).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrock::engine {

struct CapturedImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // top row first, alpha 255

    // From rows as OpenGL reads them (bottom row first).
    static CapturedImage from_gl_rows(int width, int height, std::vector<uint8_t> rgba);
};

// What became of one capture written to a file.
struct ImageWrite {
    bool ok = false;
    std::string message;  // the log line: what was written, or why nothing was
    std::string error;    // why nothing was written; empty when ok
};

// Writes by the path's extension: .png, .jpg/.jpeg, .bmp or .tga.
ImageWrite write_image_file(const std::string& path, const CapturedImage& image);

}  // namespace veltrock::engine
