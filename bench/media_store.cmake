# Media store: the exported store against raw SQLite on the same folder, the strict JSON check
# against nlohmann::json::accept.
if(TARGET zandrel_mediacore)
  add_executable(media_store_bench media_store_bench.cpp)
  velmora_warnings(media_store_bench)
  add_dependencies(media_store_bench zandrel_mediacore zandrel_hostbind_headers)
  target_include_directories(media_store_bench PRIVATE ${CMAKE_BINARY_DIR}/mediacore/hostbind)
  target_link_libraries(media_store_bench PRIVATE zandrel_ffi_sys zandrel_json PkgConfig::ZANDREL_SQLITE
    benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(media_store_bench PRIVATE ZANDREL_MEDIACORE_LIBRARY="$<TARGET_FILE:zandrel_mediacore>")
endif()
