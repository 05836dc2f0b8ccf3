# AI scheduler through the exports: every update of a 10,000-cue offline job applied through
# dlopen, against nlohmann::json parsing the same updates and dumping the same results.
if(TARGET zandrel_mediacore AND TARGET zandrel_ai_subtitles_ffi)
  add_executable(ai_scheduler_abi_bench ai_scheduler_abi_bench.cpp)
  velmora_warnings(ai_scheduler_abi_bench)
  add_dependencies(ai_scheduler_abi_bench zandrel_mediacore zandrel_hostbind_headers)
  target_include_directories(ai_scheduler_abi_bench PRIVATE ${CMAKE_BINARY_DIR}/mediacore/hostbind)
  target_link_libraries(ai_scheduler_abi_bench PRIVATE zandrel_ffi_sys benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(ai_scheduler_abi_bench PRIVATE
    ZANDREL_MEDIACORE_LIBRARY="$<TARGET_FILE:zandrel_mediacore>")
endif()
