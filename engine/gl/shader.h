// Compiling and linking GLSL programs, with the driver's log in the error text.
#pragma once

#include <string>

#include "engine/gl/gl_objects.h"

namespace veltrock::engine::gl {

// Links a program from a vertex and an optional fragment source; an empty program and the
// compiler's or linker's log on failure.
Program link_program(const std::string& vertex_source, const std::string& fragment_source,
                     std::string* error);

}  // namespace veltrock::engine::gl
