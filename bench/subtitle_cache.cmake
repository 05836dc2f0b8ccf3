# Subtitle cache: cue lists saved and loaded through the exported store against raw SQLite
# statements on a file of the same schema and triggers.
if(TARGET zandrel_mediacore)
  add_executable(subtitle_cache_bench subtitle_cache_bench.cpp)
  velmora_warnings(subtitle_cache_bench)
  add_dependencies(subtitle_cache_bench zandrel_mediacore zandrel_hostbind_headers)
  target_include_directories(subtitle_cache_bench PRIVATE ${CMAKE_BINARY_DIR}/mediacore/hostbind)
  target_link_libraries(subtitle_cache_bench PRIVATE zandrel_ffi_sys PkgConfig::ZANDREL_SQLITE benchmark::benchmark
    ${CMAKE_DL_LIBS})
  target_compile_definitions(subtitle_cache_bench PRIVATE ZANDREL_MEDIACORE_LIBRARY="$<TARGET_FILE:zandrel_mediacore>")
endif()
