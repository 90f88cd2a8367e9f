# Run by CTest (through a test include file) before it runs the tests of one GoogleTest
# program: lists the program's tests and registers them in groups, one CTest test per
# group of at most GROUP_SIZE tests of one test suite, run in one process with a
# --gtest_filter naming them. Starting a sanitized test program costs about a second of
# CPU time (most of it the sanitizers' own start and the leak check at exit), far more
# than most tests take, so one process per test would spend most of a run starting
# processes. The list is written to CTEST_FILE and made again only when the program
# changes.
#
# Variables: TEST_EXECUTABLE, CTEST_FILE, WORKING_DIR, GROUP_SIZE, LABEL, TIMEOUT,
# ENVIRONMENT (a ;-list, given with its ; escaped as \;).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The comments gtest adds ("# GetParam() = ...") may hold anything; brackets and
# semicolons would upset CMake's lists, and test names never contain them.
string(REGEX REPLACE "[][;]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

# Each group runs with a runtime folder of its own (named objects, pipes, the embedded
# engine's lock files), removed afterwards: groups running side by side, or another
# checkout's tests, never meet on a named lock or a pipe name.
set(run_alone [=[d=$(mktemp -d /tmp/qelrt.XXXXXX) || exit 1; XDG_RUNTIME_DIR=$d "$@"; s=$?; rm -rf "$d"; exit $s]=])

set(script "")
set(suite "")
set(members "")
set(group_number 0)

function(emit_group)
  if(NOT members)
    return()
  endif()
  list(JOIN members ":" filter)
  set(name "${suite}")
  if(group_number GREATER 0 OR more)
    math(EXPR shown "${group_number} + 1")
    set(name "${suite}:${shown}")
  endif()
  string(APPEND script
         "add_test([==[${name}]==] /bin/sh -c [==[${run_alone}]==] sh"
         " [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
         " LABELS [==[${LABEL}]==] TIMEOUT ${TIMEOUT} ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" name)
  if(name STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    set(more FALSE)
    emit_group()
    string(REGEX REPLACE "\\.$" "" suite "${name}")
    set(members "")
    set(group_number 0)
    continue()
  endif()
  if(suite MATCHES "(^|/)DISABLED_" OR name MATCHES "^DISABLED_")
    continue()
  endif()
  list(LENGTH members count)
  if(count EQUAL GROUP_SIZE)
    set(more TRUE)
    emit_group()
    set(members "")
    math(EXPR group_number "${group_number} + 1")
  endif()
  list(APPEND members "${suite}.${name}")
endforeach()
set(more FALSE)
emit_group()

file(WRITE "${CTEST_FILE}" "${script}")
