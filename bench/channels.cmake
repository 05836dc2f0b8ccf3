# In-process native channel round trips (codec + messenger + event loop).
if(TARGET velmora_channels)
  add_executable(bench_channels ${CMAKE_CURRENT_LIST_DIR}/channels_bench.cpp)
  target_link_libraries(bench_channels PRIVATE velmora_channels velmora_bench_qt_main)
endif()
