# Adds every child folder of DIR that has a CMakeLists.txt; folders without one are
# searched further down. A folder whose CMakeLists.txt exists adds its own children.
function(add_child_directories dir)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endif()
  if(NOT IS_DIRECTORY "${dir}")
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}")
      if(EXISTS "${child}/CMakeLists.txt")
        add_subdirectory("${child}")
      else()
        add_child_directories("${child}")
      endif()
    endif()
  endforeach()
endfunction()

# GoogleTest's header, which every test unit includes, parsed once per build rather than once
# per unit: made by a target of its own and reused by every test executable, which must be
# compiled alike (-fPIE: a mismatch would only make the compiler ignore it).
# The C units of a test reuse a trivial one, which the donor's empty C unit makes. (A header of
# the standard library and nlohmann-json as well costs more to load in each unit than it saves.)
function(add_precompiled_test_headers name)
  if(NOT VOCALITH_PRECOMPILE_HEADERS)
    return()
  endif()
  set(donor vocalith_precompiled_test_headers)
  if(NOT TARGET ${donor})
    file(WRITE ${CMAKE_BINARY_DIR}/${donor}.cpp "")
    file(WRITE ${CMAKE_BINARY_DIR}/${donor}.c "")
    add_library(${donor} OBJECT ${CMAKE_BINARY_DIR}/${donor}.cpp ${CMAKE_BINARY_DIR}/${donor}.c)
    set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${donor} PRIVATE -fPIE)
    target_link_libraries(${donor} PRIVATE GTest::gtest)
    target_precompile_headers(${donor} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>
                              $<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${donor})
endfunction()

# A static library whose headers are included by their path from the repository root,
# e.g. #include "Vocalith/Shared/AppLogger.hpp".
function(add_project_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# One GoogleTest executable per library; each test suite runs as one ctest test ("name.Suite"), in a
# process of its own, small suites a few to a process (cmake/TestSuites.cmake). A process per test
# case cost more in starting the sanitized executable and setting up its shared fixtures again than
# most cases take to run; the whole shuffled runs of scripts/test still mix every case with every other.
function(add_project_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET sanitized_memmove)
    target_link_libraries(${name} PRIVATE sanitized_memmove)
  endif()
  add_precompiled_test_headers(${name})
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${include}" CONTENT
"set(TEST_EXECUTABLE [==[$<TARGET_FILE:${name}>]==])
set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(TEST_PREFIX [==[${name}.]==])
set(TEST_TIMEOUT 1800)
set(CTEST_FILE [==[${suites}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/TestSuites.cmake]==])
include([==[${suites}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# A Google Benchmark program under bench/.
function(add_project_benchmark name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A program of the product (the sidecar and its tools); built into bin/ of the build folder,
# where scripts/run finds it.
function(add_project_executable name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()
