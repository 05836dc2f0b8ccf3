# Remote sources: one WebDAV sync exchange of a 4 MiB snapshot on apache2 over loopback (GET, merge,
# If-Match PUT), paired with one curl process doing the same GET and PUT.
if(TARGET zandrel_remote_sources AND TARGET velmora_dav_peer)
  find_package(CURL REQUIRED)
  add_executable(webdav_sync_bench webdav_sync_bench.cpp)
  velmora_warnings(webdav_sync_bench)
  target_include_directories(webdav_sync_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/testing)
  target_link_libraries(webdav_sync_bench PRIVATE zandrel_remote_sources zandrel_store velmora_dav_peer velmora_http_peer
                                                  CURL::libcurl benchmark::benchmark)
endif()
