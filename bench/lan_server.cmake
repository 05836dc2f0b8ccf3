# LAN file server against nginx (sendfile) on one large file on tmpfs over loopback, with
# the UI thread's timer lag while ours streams. nginx comes from the Debian package nginx-light.
if(TARGET velmora_app)
  add_executable(lan_server_bench ${CMAKE_CURRENT_LIST_DIR}/lan_server_bench.cpp)
  velmora_warnings(lan_server_bench)
  target_link_libraries(lan_server_bench PRIVATE velmora_app velmora_bench_transfers benchmark::benchmark)
endif()
