# Helpers shared by every folder of the project.

# zelt_add_module_tests(<library target> [LIBS extra...])
# Builds one test program per <module>_test.cpp found beside the calling
# CMakeLists.txt or in its sub-folders (a library grouped into folders keeps
# each test beside its module) and registers its cases with CTest under the
# module's name.  One program per module keeps process-wide settings (read
# once per process) apart between modules.
function(zelt_add_module_tests target)
  if(NOT ZELT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # Every test's temporary folders live here; it exists before any test runs.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/testtmp)
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_exe ${target}_${_name})
    add_executable(${_exe} ${_src})
    target_link_libraries(${_exe} PRIVATE ${target} ${ARG_LIBS} zelt_testsupport
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${_name}."
                         PROPERTIES ENVIRONMENT "ZELT_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  endforeach()
endfunction()

# zelt_module_sources(<var>): the .cpp files of the calling folder and its
# sub-folders without their tests.
function(zelt_module_sources var)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _all EXCLUDE REGEX "_test\\.cpp$")
  set(${var} ${_all} PARENT_SCOPE)
endfunction()
