// Compiling and linking GLSL programs, with the driver's log in the error text.
#pragma once

#include <string>

#include "engine/gl/gl_objects.h"
#include "engine/result.h"

namespace veltrock::engine::gl {

// Links a program from a vertex and an optional fragment source; the compiler's or linker's log
// on failure.
Result<Program> link_program(const std::string& vertex_source,
                             const std::string& fragment_source);

}  // namespace veltrock::engine::gl
