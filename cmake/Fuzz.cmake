# libFuzzer harnesses (-DBUILD_FUZZ=ON, clang only). Every library of the fuzz build carries
# coverage, ASan and UBSan, so a harness sees and checks the code it drives and not only its own
# file; scripts/fuzz builds every target named *_fuzz and runs each within a shared budget.
if(BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BUILD_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # clang 14 cannot assemble coroutines that carry both coverage and the function-type check
  # ("Cannot represent a difference across sections"); every other UBSan check stays on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmora_fuzz_harness(NAME name_fuzz SOURCES ... LIBS ...)
function(velmora_fuzz_harness)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME MATCHES "_fuzz$")
    message(FATAL_ERROR "fuzz harness ${F_NAME}: scripts/fuzz finds harnesses by the suffix _fuzz")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  velmora_warnings(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
endfunction()
