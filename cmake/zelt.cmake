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

# zelt_launch_tests_with(<launcher target> <folder>): builds the launcher
# (CMAKE_CROSSCOMPILING_EMULATOR of the test build) before every executable
# named *_test defined in <folder> and below, whose cases are listed through
# it after the link.
function(zelt_launch_tests_with launcher dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE" AND _t MATCHES "_test$")
      add_dependencies(${_t} ${launcher})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subdirs})
    zelt_launch_tests_with(${launcher} ${_d})
  endforeach()
endfunction()
