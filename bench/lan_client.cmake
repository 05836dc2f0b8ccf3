# The LAN download client against `curl -o` of the same URL on this system's LAN file server,
# one file on tmpfs, 127.0.0.1, in the same run, with the UI thread's timer lag.
if(TARGET velmora_app)
  add_executable(lan_client_bench ${CMAKE_CURRENT_LIST_DIR}/lan_client_bench.cpp)
  velmora_warnings(lan_client_bench)
  target_include_directories(lan_client_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(lan_client_bench PRIVATE velmora_app velmora_bench_transfers velmora_bench_qt_main)
endif()
