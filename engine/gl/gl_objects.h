// Owning wrappers of OpenGL object names (move-only), created with direct state access.
#pragma once

#include <epoxy/gl.h>

#include <utility>

namespace veltrock::engine::gl {

// The delete function is part of the type, so a Buffer cannot be assigned to a Texture, and the
// wrapper stores only the id. An id of 0 means that it owns nothing.
template <void (*Delete)(GLuint)>
class Name {
  public:
    Name() = default;
    explicit Name(GLuint id) : id_(id) {}
    // The source is left at 0, so its destructor does not delete the object that moved here.
    Name(Name&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    Name& operator=(Name&& o) noexcept {
        // Without this check, moving a wrapper onto itself would delete its own object.
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, 0);
        }
        return *this;
    }
    ~Name() { reset(); }
    void reset() {
        if (id_) Delete(id_);
        id_ = 0;
    }
    GLuint get() const { return id_; }
    explicit operator bool() const { return id_ != 0; }

  private:
    GLuint id_ = 0;
};

// Declared ahead of the aliases, which take them as template arguments.
void delete_buffer(GLuint id);
void delete_vertex_array(GLuint id);
void delete_texture(GLuint id);
void delete_sampler(GLuint id);
void delete_framebuffer(GLuint id);
void delete_program(GLuint id);

using Buffer = Name<delete_buffer>;
using VertexArray = Name<delete_vertex_array>;
using Texture = Name<delete_texture>;
using Sampler = Name<delete_sampler>;
using Framebuffer = Name<delete_framebuffer>;
using Program = Name<delete_program>;

Buffer make_buffer(const void* data, GLsizeiptr size, GLbitfield flags);
Texture make_texture(GLenum target);
Framebuffer make_framebuffer();
VertexArray make_vertex_array();
Sampler make_sampler();

}  // namespace veltrock::engine::gl
