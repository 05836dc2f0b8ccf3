# Remote sources through the exports, as a host runs its operations: a warm Jellyfin resolve with
# each of its three routes 100 ms slow against one curl GET of the playback information, and the
# episodes of a 2,000-episode series against one keep-alive curl fetching the same ten pages.
if(TARGET zandrel_mediacore_sources_test AND TARGET velmora_fake_media_servers)
  add_executable(sources_execute_bench ${CMAKE_CURRENT_LIST_DIR}/sources_execute_bench.cpp)
  velmora_warnings(sources_execute_bench)
  add_dependencies(sources_execute_bench zandrel_mediacore_sources_test zandrel_hostbind_headers)
  target_include_directories(sources_execute_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_BINARY_DIR}/mediacore/hostbind)
  target_link_libraries(sources_execute_bench PRIVATE velmora_fake_media_servers zandrel_ffi_sys
    benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(sources_execute_bench PRIVATE
    ZANDREL_SOURCES_TEST_LIBRARY="$<TARGET_FILE:zandrel_mediacore_sources_test>")
endif()
