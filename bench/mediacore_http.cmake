# Media library: HTTP sources through the block cache against nginx and the curl program.
if(TARGET velmora_http_peer)
  add_executable(mediacore_http_bench ${CMAKE_CURRENT_LIST_DIR}/mediacore_http_bench.cpp)
  velmora_warnings(mediacore_http_bench)
  target_link_libraries(mediacore_http_bench PRIVATE zandrel_source velmora_http_peer benchmark::benchmark)
endif()
