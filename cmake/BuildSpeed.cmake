# What keeps the build's CPU time down: the lld linker, unity builds, and precompiled headers
# shared between targets of the same flags.

# lld, not mold: Debian's mold 1.10 can place a thread-local segment of zero-initialised data
# (.tbss alone) on a page that no segment maps, inside the read-only-after-relocation range,
# and the program then fails to load ("cannot apply additional memory protection after
# relocation"), depending only on the sizes of what it links.
find_program(VELMORA_LLD ld.lld)
if(VELMORA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Headers that most sources include, parsed once per group of targets instead of once per file.
# GCC loads a precompiled header only into a compilation with the flags and macros it was made
# with (and CMake makes any mismatch an error through -Winvalid-pch), so every target uses the
# one made by a donor of its kind: library or program (-fPIC or -fPIE), with or without Qt,
# with or without GoogleTest; clang also checks symbol visibility and the sanitizers. QtTest
# stays out: its headers read per-target macros.
option(VELMORA_PCH "Share precompiled headers between targets" ON)
set(VELMORA_UNITY_BATCH 16 CACHE STRING "Sources per unity compilation (1: one compilation per source)")

# g++'s warnings that a unity build trips over without a fault in the code: a type of a file's
# anonymous namespace used by a class of that file (the file is no longer the main one), and
# the string-operation and array bounds it finds in std::string after inlining across the joined
# files (g++ 12's known false reports).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage> -Wno-stringop-overflow
                      -Wno-stringop-overread -Wno-restrict -Wno-array-bounds)
endif()
# g++ collects its garbage first at a heap of 4 MB, then each time it has grown by a third: on this
# tree's compilations, with their coroutines, JSON and Qt templates, that is a tenth of their
# time. The first collection waits for a heap of half the memory each parallel job has, at most
# 2 GB, which most compilations never reach.
set(VELMORA_GCC_HEAP_KB auto CACHE STRING "g++'s heap before its first garbage collection (auto, or KB; 0: g++'s own)")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VELMORA_GCC_HEAP_KB STREQUAL "0")
  cmake_host_system_information(RESULT _velmora_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  execute_process(COMMAND nproc OUTPUT_VARIABLE _velmora_jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _velmora_jobs MATCHES "^[1-9][0-9]*$")
    set(_velmora_jobs 1)
  endif()
  math(EXPR _velmora_heap_kb "${_velmora_memory_mb} * 1024 / (2 * ${_velmora_jobs})")
  if(_velmora_heap_kb GREATER 2097152)
    set(_velmora_heap_kb 2097152)
  endif()
  if(VELMORA_GCC_HEAP_KB MATCHES "^[0-9]+$")
    set(_velmora_heap_kb ${VELMORA_GCC_HEAP_KB})
  endif()
  if(_velmora_heap_kb GREATER_EQUAL 262144)
    add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=${_velmora_heap_kb})
  endif()
endif()
# A target's sources compile once the targets it links have made their generated sources, not
# once they are linked: the two cores stay busy across the whole tree.
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

# Every compilation is threaded (-pthread defines _REENTRANT): libraries found through
# pkg-config add it to some targets only, and a precompiled header serves one set of macros.
add_compile_options(-pthread)

set(_velmora_pch_dir ${CMAKE_CURRENT_LIST_DIR}/pch)

# Every target a target links, directly or through the interfaces of what it links.
function(_velmora_link_closure target out)
  set(seen)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:([^>]*)>$" "\\1" item "${item}")
    if(item MATCHES "\\$<" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        list(APPEND queue ${aliased})
      endif()
      get_target_property(iface ${item} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND queue ${iface})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_velmora_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _velmora_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The donors: one small target per kind, which makes the precompiled header its kind uses.
function(_velmora_pch_donor name kind)
  set(headers ${_velmora_pch_dir}/std.h)
  if(kind MATCHES "qt")
    list(APPEND headers ${_velmora_pch_dir}/qt.h)
  endif()
  if(kind MATCHES "test")
    list(APPEND headers ${_velmora_pch_dir}/gtest.h)
  endif()
  if(kind MATCHES "fuzzer")
    add_executable(${name} ${_velmora_pch_dir}/donor_fuzzer.cpp)
  elseif(kind MATCHES "program")
    add_executable(${name} ${_velmora_pch_dir}/donor_main.cpp)
  else()
    add_library(${name} STATIC ${_velmora_pch_dir}/donor.cpp)
  endif()
  if(kind MATCHES "qt")
    # Imported targets are seen only in the folder that found them.
    find_package(Qt6 REQUIRED COMPONENTS Core Network)
    find_package(QCoro6 REQUIRED COMPONENTS Core Network)
    find_package(nlohmann_json REQUIRED)
    # A consumer must define every macro the header was made with: the donor takes Qt Core's,
    # which every Qt target has, and only the include folders of the rest.
    target_link_libraries(${name} PRIVATE Qt6::Core)
    foreach(lib Qt6::Network QCoro6::Core QCoro6::Network nlohmann_json::nlohmann_json)
      target_include_directories(${name} SYSTEM PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
  endif()
  if(kind MATCHES "test")
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
  endif()
  if(kind MATCHES "hidden")
    target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden)
  endif()
  if(kind MATCHES "fuzzer")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
endfunction()

# Called once at the end of the top-level list, when every target exists.
function(velmora_speed_up_build)
  _velmora_targets_below(${CMAKE_SOURCE_DIR} targets)
  set(gnu OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(gnu ON)
  endif()
  set(use_pch OFF)
  if(VELMORA_PCH)
    set(use_pch ON)
  endif()
  set(donors)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    # Donors, and targets that only link what others compiled, compile nothing worth a batch.
    get_target_property(link_only ${target} VELMORA_LINK_ONLY)
    if(target MATCHES "^velmora_pch_" OR link_only)
      continue()
    endif()
    # A few files per compilation: the headers they share and the templates they instantiate
    # (coroutines, Qt containers, JSON) are compiled once per batch instead of once per file.
    # That is most of the build's time, so every target takes part.
    if(VELMORA_UNITY_BATCH GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH})
      # Xlib's headers define macros such as None, Bool, Status and Always, which break the
      # files joined after them: a file that includes them compiles on its own.
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        if(source MATCHES "\\.(cpp|cc)$" AND NOT source MATCHES "\\$<")
          cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
          if(EXISTS ${path})
            file(STRINGS ${path} xlib REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
            if(xlib)
              set_property(SOURCE ${path} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
            endif()
          endif()
        endif()
      endforeach()
    endif()
    _velmora_link_closure(${target} links)
    set(qt OFF)
    if("Qt6::Core" IN_LIST links)
      set(qt ON)
    endif()
    set(gtest OFF)
    if("GTest::gtest" IN_LIST links OR "GTest::gtest_main" IN_LIST links OR "GTest::gmock" IN_LIST links)
      set(gtest ON)
    endif()
    # clang builds (the sanitizer and fuzz folder) keep one optimisation level throughout.
    if(gnu)
      # Test code (test programs, their fixtures, fakes and servers) is -Og: it compiles in half
      # the time of -O2, and what it measures, the libraries, keeps the build's optimisation.
      # Benchmarks are not test code. A precompiled header made at -O2 serves -Og compilations.
      # g++ 12 at -Og reports uninitialised reads inside libstdc++ (std::regex, std::function) that
      # are not there.
      get_target_property(source_dir ${target} SOURCE_DIR)
      if(gtest OR source_dir MATCHES "^${CMAKE_SOURCE_DIR}/(testing|.*/tests)(/|$)")
        target_compile_options(${target} PRIVATE -Og -Wno-maybe-uninitialized)
      endif()
      # The app's controllers and screens run on the UI event loop and wait on the user, the
      # network and the file layer: -O1 compiles them in 60 % of the time of -O2 at no cost a user
      # sees. The layers that move and parse bytes (transport, data, files) keep -O2.
      if(velmora_opt STREQUAL "-O2" AND target IN_LIST VELMORA_EVENT_LOOP_LIBRARIES)
        target_compile_options(${target} PRIVATE -O1)
      endif()
    endif()
    if(NOT use_pch)
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    # Qt makes every program that uses it position-independent code (-fPIC), as libraries are.
    if(qt)
      set(kind qt)
    elseif(type STREQUAL "EXECUTABLE")
      set(kind program)
    else()
      set(kind plain)
    endif()
    if(gtest)
      string(APPEND kind "_test")
    endif()
    # clang loads a precompiled header only into compilations of the same symbol visibility and
    # the same sanitizers.
    if(NOT gnu)
      get_target_property(options ${target} COMPILE_OPTIONS)
      get_target_property(preset ${target} CXX_VISIBILITY_PRESET)
      if(options MATCHES "-fvisibility=hidden" OR preset STREQUAL "hidden")
        string(APPEND kind "_hidden")
      endif()
      if(options MATCHES "-fsanitize=fuzzer(;|$)")
        string(APPEND kind "_fuzzer")
      endif()
    endif()
    set(donor velmora_pch_${kind})
    if(NOT donor IN_LIST donors)
      _velmora_pch_donor(${donor} ${kind})
      list(APPEND donors ${donor})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()

set(VELMORA_EVENT_LOOP_LIBRARIES velmora_application velmora_presentation velmora_main)

# The libraries of the app's layers and of the window host, which the sanitizer builds compile
# only in part: their tests and harnesses use a few features of each.
set(VELMORA_TRIMMED_LIBRARIES velmora_core velmora_domain velmora_transport velmora_data velmora_sync
    velmora_application velmora_presentation velmora_main velmora_window_host)

# A sanitizer build (ASan and fuzz, or TSan) compiles of the trimmed libraries only the files that
# the sources of its tests and harnesses reach through their includes (cmake/source_closure.py);
# every other program that links them is left out of the build. Called once every target exists.
function(velmora_trim_sanitizer_libraries)
  if(NOT (SANITIZE OR TSAN OR BUILD_FUZZ))
    return()
  endif()
  _velmora_targets_below(${CMAKE_SOURCE_DIR} targets)
  # The programs this build runs: the threaded tests under TSan, the parser tests and the fuzz
  # harnesses under ASan.
  if(TSAN)
    get_property(wanted GLOBAL PROPERTY VELMORA_THREADED_TESTS)
  else()
    get_property(wanted GLOBAL PROPERTY VELMORA_PARSER_TESTS)
    foreach(target IN LISTS targets)
      if(target MATCHES "_fuzz$")
        list(APPEND wanted ${target})
      endif()
    endforeach()
  endif()
  # Their sources and those of every target they link, but for the trimmed libraries themselves.
  set(users ${wanted})
  foreach(target IN LISTS wanted)
    _velmora_link_closure(${target} links)
    foreach(item IN LISTS links)
      if(TARGET ${item} AND NOT item IN_LIST VELMORA_TRIMMED_LIBRARIES)
        list(APPEND users ${item})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES users)
  set(roots)
  foreach(target IN LISTS users)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(type STREQUAL "INTERFACE_LIBRARY" OR imported)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} generated)
      if(NOT generated)
        list(APPEND roots ${path})
      endif()
    endforeach()
  endforeach()
  set(roots_file ${CMAKE_BINARY_DIR}/sanitizer_closure_roots.txt)
  set(closure_file ${CMAKE_BINARY_DIR}/sanitizer_closure.txt)
  list(JOIN roots "\n" roots_text)
  file(WRITE ${roots_file} "${roots_text}\n")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/source_closure.py ${CMAKE_SOURCE_DIR} ${closure_file} ${roots_file}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/source_closure.py failed (${status})")
  endif()
  file(STRINGS ${closure_file} reached)
  # A changed include in any file reached may reach another: configure again.
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${reached})
  set(empty ${CMAKE_BINARY_DIR}/sanitizer_closure_empty.cpp)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "// Nothing of this library is reached by the programs of this build.\n")
  endif()
  set(kept_total 0)
  set(dropped_total 0)
  foreach(lib IN LISTS VELMORA_TRIMMED_LIBRARIES)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(sources ${lib} SOURCES)
    get_target_property(source_dir ${lib} SOURCE_DIR)
    set(kept)
    set(compiled OFF)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      if(NOT path MATCHES "\\.(cpp|cc|h|hpp)$" OR path IN_LIST reached)
        list(APPEND kept ${source})
        if(path MATCHES "\\.(cpp|cc)$")
          set(compiled ON)
          math(EXPR kept_total "${kept_total} + 1")
        endif()
      elseif(path MATCHES "\\.(cpp|cc)$")
        math(EXPR dropped_total "${dropped_total} + 1")
      endif()
    endforeach()
    if(NOT compiled)
      list(APPEND kept ${empty})
    endif()
    set_property(TARGET ${lib} PROPERTY SOURCES ${kept})
  endforeach()
  message(STATUS "Sanitizer build: ${kept_total} sources of the app and window host compiled, ${dropped_total} left out")
  # What else links a trimmed library is not built here.
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "SHARED_LIBRARY" AND NOT type STREQUAL "MODULE_LIBRARY")
      continue()
    endif()
    if(target IN_LIST users)
      continue()
    endif()
    _velmora_link_closure(${target} links)
    foreach(lib IN LISTS VELMORA_TRIMMED_LIBRARIES)
      if(lib IN_LIST links)
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()
