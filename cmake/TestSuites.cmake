# Read by ctest (see velmora_add_test): registers a GoogleTest program's tests as one ctest
# entry per suite, a long suite split into entries of at most VT_CHUNK tests. Starting the
# program once per test costs more than many tests do (dynamic loading, fixtures of a whole
# process), most of all under a sanitizer.
#
# Its tests are listed when ctest starts, in the environment the run gives them (a sanitizer's
# options), and again only once the program is newer than the list.
#
# In: VT_NAME (the program's target), VT_EXE, VT_LIST (the cached list), VT_STAMP (the file
# that sets these; a newer one means another filter), VT_FILTER (a gtest filter of the tests to
# register, or empty), VT_CHUNK, VT_TIMEOUT (seconds for one test), VT_TIMES (the file of the
# entries' measured seconds in this build's stage, "entry seconds" a line; may be missing),
# VT_TIME_MARGIN, VT_TIME_FLOOR, VT_COST (for one test), VT_WORKDIR, VT_LABELS, VT_PROPERTIES
# (further properties of every entry), VT_GPU_SUITES (suites whose entries run beside no other
# test, as LOCK gpu).
# Out: ${VT_NAME}_TESTS, the entries' names, for the include files read after this one.

set(_vt_filter_arg)
if(VT_FILTER)
  set(_vt_filter_arg "--gtest_filter=${VT_FILTER}")
endif()

# The measured times, read once per run of ctest (every program's file shares this scope); in
# hundredths of a second, keyed by the entry's name in hex.
if(NOT DEFINED _vt_times_read OR NOT _vt_times_read STREQUAL VT_TIMES)
  foreach(_vt_key IN LISTS _vt_times_keys)
    unset(_vt_time_${_vt_key})
  endforeach()
  set(_vt_times_keys)
  if(EXISTS "${VT_TIMES}")
    file(STRINGS "${VT_TIMES}" _vt_time_lines)
    foreach(_vt_line IN LISTS _vt_time_lines)
      if(_vt_line MATCHES "^[ \t]*(#|$)")
        continue()
      elseif(_vt_line MATCHES "^([^ \t]+)[ \t]+([0-9]+)(\\.([0-9]*))?[ \t]*$")
        set(_vt_hundredths "${CMAKE_MATCH_4}00")
        string(SUBSTRING "${_vt_hundredths}" 0 2 _vt_hundredths)
        string(HEX "${CMAKE_MATCH_1}" _vt_key)
        math(EXPR _vt_time_${_vt_key} "${CMAKE_MATCH_2} * 100 + 1${_vt_hundredths} - 100")
        list(APPEND _vt_times_keys ${_vt_key})
      else()
        message(WARNING "${VT_TIMES}: not \"entry seconds\", left out: ${_vt_line}")
      endif()
    endforeach()
  endif()
  set(_vt_times_read "${VT_TIMES}")
endif()

# An entry that fails with the program's own words, when there is nothing to list.
macro(_vt_broken entry)
  add_test("${entry}" "${VT_EXE}" --gtest_list_tests ${_vt_filter_arg})
  set_tests_properties("${entry}" PROPERTIES WORKING_DIRECTORY "${VT_WORKDIR}" LABELS "${VT_LABELS}"
    ${VT_PROPERTIES})
  set(${VT_NAME}_TESTS "${entry}")
endmacro()

if(NOT EXISTS "${VT_EXE}")
  _vt_broken("${VT_NAME}:NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${VT_LIST}" OR "${VT_EXE}" IS_NEWER_THAN "${VT_LIST}" OR "${VT_STAMP}" IS_NEWER_THAN "${VT_LIST}")
  execute_process(COMMAND "${VT_EXE}" --gtest_list_tests ${_vt_filter_arg}
    WORKING_DIRECTORY "${VT_WORKDIR}" TIMEOUT 60
    OUTPUT_VARIABLE _vt_out ERROR_VARIABLE _vt_err RESULT_VARIABLE _vt_rc)
  if(NOT _vt_rc EQUAL 0)
    message(WARNING "${VT_NAME}: listing its tests failed (${_vt_rc}): ${_vt_err}")
    file(REMOVE "${VT_LIST}")
    _vt_broken("${VT_NAME}:NOT_LISTED")
    return()
  endif()
  # "Suite." lines, then "  Test" lines; a parameter's value follows as "  # ..." on either.
  string(REGEX REPLACE "[ ]+#[^\n]*" "" _vt_out "${_vt_out}")
  string(REPLACE ";" "" _vt_out "${_vt_out}")
  string(REPLACE "\n" ";" _vt_lines "${_vt_out}")
  set(_vt_suite)
  set(_vt_listed)
  foreach(_vt_line IN LISTS _vt_lines)
    if(_vt_line MATCHES "^([^ ].*)\\.$")
      set(_vt_suite "${CMAKE_MATCH_1}")
    elseif(_vt_line MATCHES "^  ([^ ]+)$" AND _vt_suite)
      set(_vt_test "${CMAKE_MATCH_1}")
      # Disabled tests run only through an entry of their own that asks for them.
      if(NOT _vt_suite MATCHES "(^|/)DISABLED_" AND NOT _vt_test MATCHES "^DISABLED_")
        string(APPEND _vt_listed "${_vt_suite} ${_vt_test}\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${VT_LIST}" "${_vt_listed}")
endif()

# (ctest reads every program's file into one scope: the suites' lists are keyed by program.)
file(STRINGS "${VT_LIST}" _vt_pairs)
set(${VT_NAME}_TESTS)
set(_vt_suites)
foreach(_vt_pair IN LISTS _vt_pairs)
  string(REPLACE " " ";" _vt_pair "${_vt_pair}")
  list(GET _vt_pair 0 _vt_suite)
  list(GET _vt_pair 1 _vt_test)
  string(MAKE_C_IDENTIFIER "${VT_NAME}.${_vt_suite}" _vt_key)
  if(NOT DEFINED _vt_of_${_vt_key})
    list(APPEND _vt_suites "${_vt_suite}")
    set(_vt_of_${_vt_key})
  endif()
  list(APPEND _vt_of_${_vt_key} "${_vt_test}")
endforeach()

foreach(_vt_suite IN LISTS _vt_suites)
  string(MAKE_C_IDENTIFIER "${VT_NAME}.${_vt_suite}" _vt_key)
  set(_vt_tests ${_vt_of_${_vt_key}})
  list(LENGTH _vt_tests _vt_count)
  math(EXPR _vt_parts "(${_vt_count} + ${VT_CHUNK} - 1) / ${VT_CHUNK}")
  # Parts of even size, so that no part is a short tail.
  math(EXPR _vt_size "(${_vt_count} + ${_vt_parts} - 1) / ${_vt_parts}")
  set(_vt_part 0)
  while(_vt_tests)
    math(EXPR _vt_part "${_vt_part} + 1")
    set(_vt_filter)
    set(_vt_in 0)
    while(_vt_tests AND _vt_in LESS _vt_size)
      list(POP_FRONT _vt_tests _vt_test)
      list(APPEND _vt_filter "${_vt_suite}.${_vt_test}")
      math(EXPR _vt_in "${_vt_in} + 1")
    endwhile()
    # A whole suite by its pattern, unless a filter of the program's own chose within it.
    if(_vt_parts EQUAL 1)
      set(_vt_entry "${VT_NAME}:${_vt_suite}")
    else()
      set(_vt_entry "${VT_NAME}:${_vt_suite}:${_vt_part}")
    endif()
    if(_vt_parts EQUAL 1 AND NOT VT_FILTER)
      set(_vt_filter "${_vt_suite}.*")
    else()
      string(REPLACE ";" ":" _vt_filter "${_vt_filter}")
    endif()
    # A hung test still ends its entry, named within minutes: a few times the entry's measured
    # time, or unmeasured, a test's own time and a fifth of it for each further test.
    string(HEX "${_vt_entry}" _vt_key)
    if(DEFINED _vt_time_${_vt_key})
      math(EXPR _vt_timeout "(${_vt_time_${_vt_key}} * ${VT_TIME_MARGIN} + 99) / 100")
      if(_vt_timeout LESS VT_TIME_FLOOR)
        set(_vt_timeout ${VT_TIME_FLOOR})
      endif()
    else()
      math(EXPR _vt_timeout "${VT_TIMEOUT} + (${_vt_in} - 1) * ${VT_TIMEOUT} / 5")
    endif()
    math(EXPR _vt_cost "${VT_COST} * ${_vt_in}")
    # (ctest reads this without policies, where if(IN_LIST) is unknown.)
    set(_vt_gpu)
    list(FIND VT_GPU_SUITES "${_vt_suite}" _vt_at)
    if(NOT _vt_at EQUAL -1)
      set(_vt_gpu RESOURCE_LOCK gpu RUN_SERIAL TRUE)
    endif()
    add_test("${_vt_entry}" "${VT_EXE}" "--gtest_filter=${_vt_filter}")
    set_tests_properties("${_vt_entry}" PROPERTIES WORKING_DIRECTORY "${VT_WORKDIR}"
      LABELS "${VT_LABELS}" TIMEOUT ${_vt_timeout} COST ${_vt_cost} ${VT_PROPERTIES} ${_vt_gpu})
    list(APPEND ${VT_NAME}_TESTS "${_vt_entry}")
  endwhile()
endforeach()
