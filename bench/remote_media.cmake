# Remote media playbacks: the other computer's LAN file server in a process of its own (the file
# on tmpfs) and the loopback stream proxy over the media sources' LAN road.
#   remote_media_bench: the proxy against the same server's ticket URL directly, in the same
#   run: `curl -o /dev/null` of the whole file both ways, and the first byte of random
#   `bytes=N-` requests both ways.
#   remote_preview_memory_bench: the app's resident size across previews of a 1 GiB video
#   played by the window host's preview engine through the proxy.
if(TARGET velmora_app)
  add_library(velmora_bench_remote_media STATIC ${CMAKE_CURRENT_LIST_DIR}/support/remote_media_playback.cpp)
  velmora_warnings(velmora_bench_remote_media)
  target_link_libraries(velmora_bench_remote_media PUBLIC velmora_app velmora_app_test_support velmora_bench_transfers)

endif()
if(TARGET velmora_app AND TARGET velmora_window_host)
  add_executable(remote_media_bench ${CMAKE_CURRENT_LIST_DIR}/remote_media_bench.cpp)
  velmora_warnings(remote_media_bench)
  target_link_libraries(remote_media_bench PRIVATE velmora_bench_remote_media velmora_window_host)
  add_executable(remote_preview_memory_bench ${CMAKE_CURRENT_LIST_DIR}/remote_preview_memory_bench.cpp)
  velmora_warnings(remote_preview_memory_bench)
  target_link_libraries(remote_preview_memory_bench PRIVATE velmora_bench_remote_media velmora_window_host)
endif()
