# Shared helpers for unit tests (GoogleTest, run by CTest).
find_package(GTest REQUIRED)
include(GoogleTest)

# veltrock_add_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#                    [TIMEOUT <seconds per test>])
function(veltrock_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(timeout "")
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Endpoints in tests keep all network traffic on loopback; the version check asks nobody.
  # (One value per property: discovered tests split list values.)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}"
                                  ENVIRONMENT "GXR_NET_LOOPBACK=1"
                                  ENVIRONMENT_MODIFICATION "GXR_VERSION_URL=set:"
                                  ${timeout})
endfunction()
