# Strict UTF-8 validation of a listing (mostly ASCII, some names in CJK and emoji): the shared
# rule against the copies it replaced, a byte at a time and with ICU's decoder.
if(TARGET velmora_text)
  find_package(ICU COMPONENTS uc QUIET)
  if(TARGET ICU::uc)
    add_executable(bench_text_utf8 ${CMAKE_CURRENT_LIST_DIR}/text_utf8_bench.cpp)
    velmora_warnings(bench_text_utf8)
    target_link_libraries(bench_text_utf8 PRIVATE velmora_text ICU::uc benchmark::benchmark)
  endif()
endif()
