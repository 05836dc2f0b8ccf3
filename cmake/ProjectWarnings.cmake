# Warnings as errors on our own targets only; third-party headers come in as SYSTEM.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The tests' runtime folder when whoever runs ctest brings none: private, as XDG_RUNTIME_DIR
# must be (Qt and D-Bus refuse a shared or missing one).
set(VELMORA_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/xdg-runtime)
file(MAKE_DIRECTORY ${VELMORA_TEST_RUNTIME_DIR})
file(CHMOD ${VELMORA_TEST_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Registers a GoogleTest program with ctest under the given labels.
#   velmora_add_test(NAME name SOURCES ... LIBS ... LABELS unit [ENV VAR=value ...] [TIMEOUT s]
#                    [LOCK resource] [PARSER] [THREADED])
# LOCK keeps the program's tests from running beside any other test holding the same resource;
# LOCK gpu runs them beside no other test at all.
function(velmora_add_test)
  cmake_parse_arguments(T "PARSER;THREADED" "NAME;TIMEOUT;LOCK" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  velmora_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Parser tests carry the one label "parser" (gtest_discover_tests cannot pass a list of
  # labels); the sanitizer job selects them by it.
  set(labels ${T_LABELS})
  if(T_PARSER)
    set(labels parser)
    velmora_parser_test(${T_NAME})
  endif()
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  # The software Vulkan driver races with itself when other tests take its CPUs (pictures read
  # back half drawn, crashes in its submit thread): GPU tests run with nothing beside them.
  if(T_LOCK STREQUAL "gpu")
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  # Under a sanitizer, tests are listed when ctest starts, in the environment the stage gives
  # them (options, suppressions): a report about a system library must not fail the build.
  set(discovery)
  if(SANITIZE OR TSAN OR BUILD_FUZZ)
    set(discovery DISCOVERY_MODE PRE_TEST)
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
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60 ${discovery}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} COST ${cost} ${lock})
  velmora_test_environment(${T_NAME} "${T_ENV}")
  if(T_THREADED)
    velmora_threaded_test(${T_NAME} "${labels}")
  endif()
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
    "if(DEFINED ${name}_TESTS)\n"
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

# Tests of code shared between threads also run in the ThreadSanitizer build (label "threaded"),
# on top of their own labels. The list of labels cannot go through gtest_discover_tests, so a
# ctest include file read after the discovered tests adds it to each of them.
function(velmora_threaded_test name labels)
  set_property(GLOBAL APPEND PROPERTY VELMORA_THREADED_TESTS ${name})
  list(APPEND labels threaded)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_threaded_labels.cmake")
  file(WRITE "${script}"
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# Tests of parsers of untrusted input also run in the sanitizer build (label "parser").
function(velmora_parser_test name)
  set_property(GLOBAL APPEND PROPERTY VELMORA_PARSER_TESTS ${name})
endfunction()
