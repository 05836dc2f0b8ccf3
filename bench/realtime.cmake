# Account-socket events through decoding and the duplicate-id window.
if(TARGET velmora_app)
  add_executable(bench_realtime ${CMAKE_CURRENT_LIST_DIR}/realtime_bench.cpp)
  target_link_libraries(bench_realtime PRIVATE velmora_app velmora_bench_qt_main)
endif()
