# Remote sources: whole 32 MiB bodies through the request helper against the curl program.
if(TARGET zandrel_remote_sources AND TARGET velmora_http_peer)
  add_executable(sources_http_bench ${CMAKE_CURRENT_LIST_DIR}/sources_http_bench.cpp)
  velmora_warnings(sources_http_bench)
  target_link_libraries(sources_http_bench PRIVATE zandrel_remote_sources velmora_http_peer benchmark::benchmark)
endif()
