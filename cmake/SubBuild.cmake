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

# veltrock_sub_build_reads(<external project> <files or folders of the source tree...>): its build
# step runs when any of these files changes (its own build then does what is needed), and is
# skipped otherwise, so that an unchanged tree builds nothing.
function(veltrock_sub_build_reads project)
  set(files "")
  foreach(path ${ARGN})
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${path})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${path}/*)
      list(APPEND files ${found})
    else()
      list(APPEND files ${PROJECT_SOURCE_DIR}/${path})
    endif()
  endforeach()
  ExternalProject_Add_StepDependencies(${project} build ${files})
endfunction()
