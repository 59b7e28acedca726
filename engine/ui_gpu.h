#pragma once
// Draws a UI draw list with OpenGL over whatever the framebuffer holds: rounded boxes with
// borders from a distance function, glyphs from single-channel atlas textures. Needs a current
// OpenGL 4.5 context.
#include <cstdint>
#include <glm/vec2.hpp>
#include <map>
#include <memory>
#include <string>

#include "engine/gl/gl_objects.h"
#include "engine/result.h"
#include "engine/ui_draw.h"

namespace veltrock::engine::ui {

class UiGpu {
  public:
    // The driver's log when the shaders do not build.
    static Result<std::unique_ptr<UiGpu>> create();

    // Draws into the bound framebuffer of `physical_size` pixels; `scale_factor` physical pixels
    // per logical pixel. Atlas textures follow their atlases' revisions.
    void draw(const UiDrawList& list, glm::ivec2 physical_size, float scale_factor);
    // Frees the atlas textures whose atlases are no longer among `live`.
    void forget_atlases(const GlyphAtlases& live);
    // How many atlas textures the GPU holds.
    std::size_t atlas_textures() const { return atlases_.size(); }

  private:
    struct AtlasTexture {
        gl::Texture texture;
        int width = 0, height = 0;
        std::uint64_t revision = 0;
    };
    UiGpu() = default;
    AtlasTexture& upload(const GlyphAtlas& atlas);

    gl::Program program_;
    gl::VertexArray vao_;
    gl::Buffer quads_;
    std::size_t capacity_ = 0;                       // quads the buffer holds
    gl::Texture blank_;                              // bound when a batch has no atlas
    std::map<std::uint64_t, AtlasTexture> atlases_;  // by atlas id
};

}  // namespace veltrock::engine::ui
