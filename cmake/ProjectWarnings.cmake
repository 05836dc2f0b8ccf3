# Warnings as errors on our own targets only; third-party headers come in as SYSTEM.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The tests' runtime folder when whoever runs ctest brings none: private, as XDG_RUNTIME_DIR
# must be (Qt and D-Bus refuse a shared or missing one).
set(VELMORA_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/xdg-runtime)
file(MAKE_DIRECTORY ${VELMORA_TEST_RUNTIME_DIR})
file(CHMOD ${VELMORA_TEST_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(_velmora_test_suites_script ${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)
set(VELMORA_TEST_CHUNK 16 CACHE STRING "Most tests of one suite that one ctest entry runs")
# The sanitizer builds run the parser and the threaded test programs; with this on, the normal
# build leaves them out (scripts/test turns it on), but for the tests a sanitizer cannot run.
option(SANITIZED_TESTS_ELSEWHERE "Leave the programs the sanitizer builds test to those builds" OFF)
# The exit status of a test program whose tests all skipped (testing/gtest_main): its entries say
# "skipped" for it, so a test that stops running somewhere does not look passed.
set(VELMORA_TEST_SKIP_CODE 77)
# Each entry's time-out: its time measured in this build's stage (scripts/test-times writes the
# files), times the margin, and at least the floor; an entry not measured keeps its program's rule.
if(SANITIZE)
  set(_velmora_test_stage asan)
elseif(TSAN)
  set(_velmora_test_stage tsan)
else()
  set(_velmora_test_stage normal)
endif()
set(VELMORA_TEST_TIMES "" CACHE FILEPATH
  "Measured seconds of each test entry, one \"entry seconds\" a line (empty: this build's stage's file)")
set(_velmora_test_times ${VELMORA_TEST_TIMES})
if(NOT _velmora_test_times)
  set(_velmora_test_times ${CMAKE_CURRENT_LIST_DIR}/test_times/${_velmora_test_stage}.txt)
endif()
set(VELMORA_TEST_TIME_MARGIN 3 CACHE STRING "An entry's time-out in times its measured time")
set(VELMORA_TEST_TIME_FLOOR 60 CACHE STRING "The least time-out, in seconds, of a measured entry")

# Registers a GoogleTest program with ctest under the given labels, one entry per suite.
#   velmora_add_test(NAME name SOURCES ... LIBS ... LABELS unit [ENV VAR=value ...] [TIMEOUT s]
#                    [LOCK resource] [GPU_SUITES suite ...] [PARSER] [THREADED] [TSAN_SKIP gtest-filter])
# LOCK keeps the program's tests from running beside any other test holding the same resource;
# LOCK gpu runs them beside no other test at all; GPU_SUITES does so for those suites' entries
# alone (the program's other suites draw nothing). TSAN_SKIP names tests too slow under
# ThreadSanitizer for their deadlines; the normal build runs them instead, unless the parser job
# does.
function(velmora_add_test)
  cmake_parse_arguments(T "PARSER;THREADED" "NAME;TIMEOUT;LOCK;TSAN_SKIP" "SOURCES;LIBS;LABELS;ENV;GPU_SUITES" ${ARGN})
  # Which of its tests this build registers: all, some (a gtest filter), or none.
  set(filter)
  set(registered TRUE)
  if(TSAN AND T_TSAN_SKIP)
    set(filter "-${T_TSAN_SKIP}")
  elseif(SANITIZED_TESTS_ELSEWHERE AND NOT (SANITIZE OR TSAN OR BUILD_FUZZ) AND (T_PARSER OR T_THREADED))
    if(T_THREADED AND T_TSAN_SKIP AND NOT T_PARSER)
      set(filter "${T_TSAN_SKIP}")
    else()
      set(registered FALSE)
    endif()
  endif()
  if(registered)
    add_executable(${T_NAME} ${T_SOURCES})
  else()
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  velmora_warnings(${T_NAME})
  # The project's entry point, and the run that the programs with a main of their own end with.
  list(TRANSFORM T_LIBS REPLACE "^GTest::gtest_main$" velmora::gtest_main)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} velmora::gtest_run)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Parser tests carry the one label "parser"; the sanitizer job selects them by it.
  set(labels ${T_LABELS})
  if(T_PARSER)
    set(labels parser)
    velmora_parser_test(${T_NAME})
  endif()
  if(T_THREADED)
    set_property(GLOBAL APPEND PROPERTY VELMORA_THREADED_TESTS ${T_NAME})
    list(APPEND labels threaded)
  endif()
  if(NOT registered)
    return()
  endif()
  set(properties SKIP_RETURN_CODE ${VELMORA_TEST_SKIP_CODE})
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  # The software Vulkan driver races with itself when other tests take its CPUs (pictures read
  # back half drawn, crashes in its submit thread): GPU tests run with nothing beside them.
  if(T_LOCK STREQUAL "gpu")
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  # ctest -j starts the costliest tests first (until it has measured them), so that the long
  # screen and loopback tests do not make the tail of the run.
  set(cost 1)
  if("slow" IN_LIST T_LABELS)
    set(cost 100)
  elseif("gui" IN_LIST T_LABELS)
    set(cost 50)
  elseif("integration" IN_LIST T_LABELS OR "vulkan" IN_LIST T_LABELS)
    # GPU tests run one at a time: started early, they do not make a tail either.
    set(cost 20)
  endif()
  # Listed when ctest starts (cmake/TestSuites.cmake), in the environment the run gives them.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_suites.cmake)
  file(GENERATE OUTPUT ${include} CONTENT
"set(VT_NAME [==[${T_NAME}]==])
set(VT_EXE [==[$<TARGET_FILE:${T_NAME}>]==])
set(VT_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_tests.txt]==])
set(VT_STAMP [==[${include}]==])
set(VT_FILTER [==[${filter}]==])
set(VT_CHUNK ${VELMORA_TEST_CHUNK})
set(VT_TIMEOUT ${T_TIMEOUT})
set(VT_TIMES [==[${_velmora_test_times}]==])
set(VT_TIME_MARGIN ${VELMORA_TEST_TIME_MARGIN})
set(VT_TIME_FLOOR ${VELMORA_TEST_TIME_FLOOR})
set(VT_COST ${cost})
set(VT_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VT_LABELS [==[${labels}]==])
set(VT_PROPERTIES [==[${properties}]==])
set(VT_GPU_SUITES [==[${T_GPU_SUITES}]==])
include([==[${_velmora_test_suites_script}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  velmora_test_environment(${T_NAME} "${T_ENV}")
endfunction()

# A disabled test of a program that runs on its own: one that outlasts a limit of the code.
#   velmora_disabled_test(NAME entry PROGRAM target TEST Suite.DISABLED_Name LABELS ... TIMEOUT s)
# The normal build runs it, so the program is built there even where the sanitizer builds run
# its other tests.
function(velmora_disabled_test)
  cmake_parse_arguments(D "" "NAME;PROGRAM;TEST;TIMEOUT" "LABELS" ${ARGN})
  if(SANITIZE OR TSAN OR BUILD_FUZZ)
    return()
  endif()
  set_property(TARGET ${D_PROGRAM} PROPERTY EXCLUDE_FROM_ALL OFF)
  add_test(NAME ${D_NAME} COMMAND ${D_PROGRAM} --gtest_also_run_disabled_tests --gtest_filter=${D_TEST})
  set_tests_properties(${D_NAME} PROPERTIES LABELS "${D_LABELS}" TIMEOUT ${D_TIMEOUT} COST 100
    SKIP_RETURN_CODE ${VELMORA_TEST_SKIP_CODE})
endfunction()

# The environment of every test of a program, set when ctest reads the tests: so the runtime
# folder that the runner made (scripts/test) reaches them, and the build's own one only stands
# in when there is none. (gtest_discover_tests would also flatten a list of variables into
# separate properties.)
function(velmora_test_environment name env)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  set(own)
  if(env)
    set(own "  list(APPEND env [==[${env}]==])\n")
  endif()
  file(WRITE "${script}"
    "if(${name}_TESTS)\n"
    "  set(env)\n"
    "  if(NOT IS_DIRECTORY \"\$ENV{XDG_RUNTIME_DIR}\")\n"
    "    file(MAKE_DIRECTORY [==[${VELMORA_TEST_RUNTIME_DIR}]==])\n"
    "    file(CHMOD [==[${VELMORA_TEST_RUNTIME_DIR}]==] DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)\n"
    "    list(APPEND env [==[XDG_RUNTIME_DIR=${VELMORA_TEST_RUNTIME_DIR}]==])\n"
    "  endif()\n"
    "${own}"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"\${env}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Tests of parsers of untrusted input also run in the sanitizer build (label "parser").
function(velmora_parser_test name)
  set_property(GLOBAL APPEND PROPERTY VELMORA_PARSER_TESTS ${name})
endfunction()
