# Tick lateness of the vsync thread at 60 Hz against a bare absolute clock_nanosleep loop.
if(TARGET zandrel_display)
  add_executable(bench_vsync ${CMAKE_CURRENT_LIST_DIR}/vsync_bench.cpp)
  target_link_libraries(bench_vsync PRIVATE zandrel_display benchmark::benchmark benchmark::benchmark_main)
endif()
