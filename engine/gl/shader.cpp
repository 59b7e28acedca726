/*
 * Builds a program in two steps: compile() makes a shader object for one stage, and link_program()
 * attaches the shaders, links them and hands the result to an owning Program. Until then the names
 * are raw, so each error path deletes what exists before it returns. Logs are read before their
 * object is deleted.
 */
#include "engine/gl/shader.h"

#include <vector>

namespace veltrock::engine::gl {
namespace {

Result<GLuint> compile(GLenum stage, const std::string& source) {
    GLuint s = glCreateShader(stage);
    const char* text = source.c_str();
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return s;
    GLint len = 0;
    glGetShaderiv(s, GL_INFO_LOG_LENGTH, &len);
    // The reported length includes the terminating zero and is 0 when there is no log; one zero
    // byte then still makes a valid empty string.
    std::vector<char> log(static_cast<size_t>(len > 0 ? len : 1), '\0');
    glGetShaderInfoLog(s, static_cast<GLsizei>(log.size()), nullptr, log.data());
    glDeleteShader(s);
    return failure(std::string(stage == GL_VERTEX_SHADER ? "vertex" : "fragment") +
                   " shader: " + log.data());
}

}  // namespace

Result<Program> link_program(const std::string& vertex_source,
                             const std::string& fragment_source) {
    const Result<GLuint> vs = compile(GL_VERTEX_SHADER, vertex_source);
    if (!vs) return failure(vs.error());
    GLuint fs = 0;
    // With an empty fragment source fs stays 0, and the program links with the vertex stage alone.
    if (!fragment_source.empty()) {
        const Result<GLuint> compiled = compile(GL_FRAGMENT_SHADER, fragment_source);
        if (!compiled) {
            glDeleteShader(vs.value());
            return failure(compiled.error());
        }
        fs = compiled.value();
    }
    GLuint p = glCreateProgram();
    glAttachShader(p, vs.value());
    if (fs) glAttachShader(p, fs);
    glLinkProgram(p);
    // Attached shaders are only marked for deletion here and go away with the program.
    glDeleteShader(vs.value());
    if (fs) glDeleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint len = 0;
        glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
        std::vector<char> log(static_cast<size_t>(len > 0 ? len : 1), '\0');
        glGetProgramInfoLog(p, static_cast<GLsizei>(log.size()), nullptr, log.data());
        glDeleteProgram(p);
        return failure(std::string("link: ") + log.data());
    }
    return Program(p);
}

}  // namespace veltrock::engine::gl
