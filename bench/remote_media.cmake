# A remote media file through the loopback stream proxy over the media sources (their LAN road,
# the other computer's LAN file server in a process of its own, the file on tmpfs) against the
# same server's ticket URL directly, in the same run: `curl -o /dev/null` of the whole file both
# ways, and the first byte of random `bytes=N-` requests both ways.
if(TARGET velmora_app)
  add_executable(remote_media_bench ${CMAKE_CURRENT_LIST_DIR}/remote_media_bench.cpp)
  velmora_warnings(remote_media_bench)
  target_include_directories(remote_media_bench PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_link_libraries(remote_media_bench PRIVATE velmora_app velmora_app_test_support velmora_bench_transfers)
endif()
