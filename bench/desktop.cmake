# Desktop capture: the BT.709 NV12 converter against libyuv's BT.601 one (same work), and the
# OpenH264 encode of a converted desktop frame.
if(TARGET m1_desktop)
  find_library(BENCH_LIBYUV yuv REQUIRED)
  add_executable(bench_desktop_convert ${CMAKE_CURRENT_LIST_DIR}/desktop_convert_bench.cpp)
  target_link_libraries(bench_desktop_convert PRIVATE m1_desktop ${BENCH_LIBYUV} benchmark::benchmark benchmark::benchmark_main)
endif()

# Glass to glass without the network on a 1920x1080 Xvfb, against an ximagesrc pipeline.
if(TARGET m1_desktop)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_GLASS REQUIRED IMPORTED_TARGET x11 libavcodec libavutil gstreamer-1.0 gstreamer-app-1.0)
  add_executable(bench_desktop_glass ${CMAKE_CURRENT_LIST_DIR}/desktop_glass_bench.cpp)
  target_link_libraries(bench_desktop_glass PRIVATE m1_desktop PkgConfig::BENCH_GLASS)
endif()
