# Build trees of their own, driven from this build.
include(ExternalProject)

# veltrock_launcher_args(<var>): the -D options that hand this build's compiler launchers (ccache)
# on to a build tree of its own (ExternalProject), empty when there are none.
function(veltrock_launcher_args var)
  set(args "")
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER)
      list(APPEND args -DCMAKE_${lang}_COMPILER_LAUNCHER=${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endforeach()
  set(${var} ${args} PARENT_SCOPE)
endfunction()
