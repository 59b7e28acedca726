/*
 * Creates OpenGL objects already held by their owning wrappers, and supplies the one-argument
 * delete functions that the Name template needs. The glCreate* calls make real objects without
 * binding them, so the current bindings stay untouched. A context must be current for these calls,
 * and also when a wrapper that holds an object is destroyed.
 */
#include "engine/gl/gl_objects.h"

namespace veltrock::engine::gl {

void delete_buffer(GLuint id) {
    glDeleteBuffers(1, &id);
}
void delete_vertex_array(GLuint id) {
    glDeleteVertexArrays(1, &id);
}
void delete_texture(GLuint id) {
    glDeleteTextures(1, &id);
}
void delete_sampler(GLuint id) {
    glDeleteSamplers(1, &id);
}
void delete_framebuffer(GLuint id) {
    glDeleteFramebuffers(1, &id);
}
void delete_program(GLuint id) {
    glDeleteProgram(id);
}

Buffer make_buffer(const void* data, GLsizeiptr size, GLbitfield flags) {
    GLuint id = 0;
    glCreateBuffers(1, &id);
    glNamedBufferStorage(id, size > 0 ? size : 1, data, flags);
    return Buffer(id);
}

// The target is fixed for the texture's life; its storage is still to be allocated by the caller.
Texture make_texture(GLenum target) {
    GLuint id = 0;
    glCreateTextures(target, 1, &id);
    return Texture(id);
}

Framebuffer make_framebuffer() {
    GLuint id = 0;
    glCreateFramebuffers(1, &id);
    return Framebuffer(id);
}

VertexArray make_vertex_array() {
    GLuint id = 0;
    glCreateVertexArrays(1, &id);
    return VertexArray(id);
}

Sampler make_sampler() {
    GLuint id = 0;
    glCreateSamplers(1, &id);
    return Sampler(id);
}

}  // namespace veltrock::engine::gl
