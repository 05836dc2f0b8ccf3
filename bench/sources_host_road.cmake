# Remote sources through the exports: many small GETs on the library's own client and through a
# scripted libcurl host, against the curl program; and the cancel of a stalled request.
if(TARGET zandrel_mediacore_sources_test AND TARGET velmora_host_transport AND TARGET velmora_http_peer)
  add_executable(sources_host_road_bench ${CMAKE_CURRENT_LIST_DIR}/sources_host_road_bench.cpp)
  velmora_warnings(sources_host_road_bench)
  add_dependencies(sources_host_road_bench zandrel_mediacore_sources_test zandrel_sources_probe_headers)
  target_include_directories(sources_host_road_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_BINARY_DIR}/mediacore/hostbind ${CMAKE_BINARY_DIR}/mediacore/remote-sources-ffi/tests/hostbind)
  target_link_libraries(sources_host_road_bench PRIVATE velmora_host_transport velmora_http_peer zandrel_ffi_sys
    benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(sources_host_road_bench PRIVATE
    ZANDREL_SOURCES_TEST_LIBRARY="$<TARGET_FILE:zandrel_mediacore_sources_test>")
endif()
