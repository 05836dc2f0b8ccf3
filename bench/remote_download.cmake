# One remote file through the whole download road (LAN, from this system's own LAN file server
# on 127.0.0.1, tmpfs) against `aria2c -x4 -s4` of a ticket URL on the same server, in the same
# run, with the UI thread's timer lag.
if(TARGET velmora_app)
  add_executable(remote_download_bench ${CMAKE_CURRENT_LIST_DIR}/remote_download_bench.cpp)
  velmora_warnings(remote_download_bench)
  target_include_directories(remote_download_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(remote_download_bench PRIVATE velmora_app velmora_bench_transfers velmora_bench_qt_main)
endif()
