# Desktop capture: the BT.709 NV12 converter against libyuv's BT.601 one (same work), and the
# OpenH264 encode of a converted desktop frame.
if(TARGET m1_desktop)
  find_library(BENCH_LIBYUV yuv REQUIRED)
  add_executable(bench_desktop_convert ${CMAKE_CURRENT_LIST_DIR}/desktop_convert_bench.cpp)
  target_link_libraries(bench_desktop_convert PRIVATE m1_desktop ${BENCH_LIBYUV} benchmark::benchmark benchmark::benchmark_main)
endif()
