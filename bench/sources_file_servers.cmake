# File-server listings through the exports against curl: ten AList pages by execute against one
# keep-alive curl POSTing the same bodies, and a 3,000-file apache2 WebDAV folder by execute
# against one curl PROPFIND.
if(TARGET zandrel_mediacore_sources_test AND TARGET velmora_fake_alist AND TARGET velmora_dav_peer)
  add_executable(sources_file_servers_bench ${CMAKE_CURRENT_LIST_DIR}/sources_file_servers_bench.cpp)
  velmora_warnings(sources_file_servers_bench)
  add_dependencies(sources_file_servers_bench zandrel_mediacore_sources_test zandrel_hostbind_headers)
  target_include_directories(sources_file_servers_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_BINARY_DIR}/mediacore/hostbind)
  target_link_libraries(sources_file_servers_bench PRIVATE velmora_fake_alist velmora_dav_peer zandrel_ffi_sys
    benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(sources_file_servers_bench PRIVATE
    ZANDREL_SOURCES_TEST_LIBRARY="$<TARGET_FILE:zandrel_mediacore_sources_test>")
endif()
