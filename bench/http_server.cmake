# The HTTP server's streaming speed over loopback: one connection reading as fast as it can,
# downloads with a length and chunked, an upload, and plain socket writes as the ceiling.
if(TARGET velmora_app)
  add_executable(bench_http_server ${CMAKE_CURRENT_LIST_DIR}/http_server_bench.cpp)
  velmora_warnings(bench_http_server)
  target_link_libraries(bench_http_server PRIVATE velmora_app velmora_bench_qt_main)
endif()
