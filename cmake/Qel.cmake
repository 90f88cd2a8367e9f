# Helpers shared by the subsystem folders.

# GCC 12's optimizer-driven diagnostics give false hits at -O2/-O3 (string concatenation,
# `delete this` through a secondary base, ...): in optimized builds they stay warnings.
set(QEL_WARNINGS -Wall -Wextra -Werror
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=free-nonheap-object
    -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized>)

# qel_subsystem(<name> [DEPS <targets>...] [LIBS <system libs>...])
# One library per source folder: every .cpp of the folder (and its sub-folders) goes in.
function(qel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A subsystem with headers only (or nothing yet) still takes part in the graph.
    add_library(qel_${name} INTERFACE)
    target_include_directories(qel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qel_${name} INTERFACE ${ARG_DEPS} ${ARG_LIBS})
    return()
  endif()
  add_library(qel_${name} STATIC ${sources})
  if(QEL_UNITY_SOURCES)
    set_target_properties(qel_${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_SOURCES_BATCH})
    # In a batch every source file counts as included, so a class of one file with a
    # member of a type of that file's anonymous namespace is taken for a header's class.
    target_compile_options(qel_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(qel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(qel_${name} PRIVATE ${QEL_WARNINGS})
  target_link_libraries(qel_${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
endfunction()

# The environment of every test (and of the programs tests start). With the sanitizers,
# LeakSanitizer's walk of the threads' dynamic TLS blocks (GCC 12 on glibc 2.36) can crash
# at exit on a bogus block of a library loaded at run time (the Firebird engine), depending
# on the process's memory layout, so TLS is not used as a root of the leak check; the one
# allocation then found only from TLS, the thread-exit destructor list, is suppressed.
set(QEL_TEST_ENVIRONMENT "")
if(QEL_SANITIZE)
  set(QEL_TEST_ENVIRONMENT "LSAN_OPTIONS=use_tls=0:suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
endif()

# qel_test_suite(<name> [DIR <folder>] [LABEL <label>] DEPS <targets>...)
# One GoogleTest program from the *_test.cpp and *_fixture.cpp files of a folder
# (the current one by default). LABEL is the CTest label (unit by default).
function(qel_test_suite name)
  cmake_parse_arguments(ARG "" "DIR;LABEL" "DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp ${ARG_DIR}/*_fixture.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${name}_tests)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${QEL_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QEL_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  qel_use_test_pch(${target})
  qel_add_test_groups(${target} ${ARG_LABEL})
endfunction()

# Every test source parses GoogleTest, GoogleMock and much of the standard library before a
# line of its own: a small program of its own precompiles them once, with the test
# programs' options, and every test program reuses that.
set(QEL_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono>
    <condition_variable> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <unordered_map> <vector>)
function(qel_use_test_pch target)
  if(NOT TARGET qel_test_pch)
    set(source ${PROJECT_BINARY_DIR}/test_pch_main.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(qel_test_pch ${source})
    target_compile_options(qel_test_pch PRIVATE ${QEL_WARNINGS})
    target_include_directories(qel_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(qel_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(qel_test_pch PRIVATE ${QEL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM qel_test_pch)
endfunction()

# qel_add_test_groups(<test program> <label>)
# Registers the program's tests with CTest in groups (cmake/gtest_groups.cmake says why),
# listed when CTest runs, so that a rebuilt program brings its new tests along. A group of
# broker tests on both back ends takes up to ten minutes on a busy machine: each group may
# run for twenty before CTest ends it.
set(QEL_TEST_GROUP_SIZE 40 CACHE STRING "Most GoogleTest tests run in one CTest test")
function(qel_add_test_groups target label)
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  set(script ${PROJECT_SOURCE_DIR}/cmake/gtest_groups.cmake)
  string(REPLACE ";" "\\;" environment "${QEL_TEST_ENVIRONMENT}")
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
if(EXISTS \"\${TEST_EXECUTABLE}\")
  if(NOT EXISTS [==[${tests_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${TEST_EXECUTABLE}\" OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${script}]==])
    set(CTEST_FILE [==[${tests_file}]==])
    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(GROUP_SIZE ${QEL_TEST_GROUP_SIZE})
    set(LABEL [==[${label}]==])
    set(TIMEOUT 1200)
    set(ENVIRONMENT \"${environment}\")
    include([==[${script}]==])
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
