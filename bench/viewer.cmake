# The viewer's decode and presentation (ViewerDecoder -> ViewerRenderer) against avdec_h264 and
# vulkansink on the same 720p60 stream, same run, on Xvfb with lavapipe.
if(TARGET orvane_native_rtc_viewer_gpu AND TARGET orvane_native_rtc_viewer_overlay AND TARGET m1_viewer_decode AND TARGET m1_desktop)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_VIEWER REQUIRED IMPORTED_TARGET x11 xext gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
  add_executable(bench_viewer_present ${CMAKE_CURRENT_LIST_DIR}/viewer_present_bench.cpp)
  velmora_warnings(bench_viewer_present)
  target_link_libraries(bench_viewer_present PRIVATE orvane_native_rtc_viewer_gpu orvane_native_rtc_viewer_overlay m1_viewer_decode m1_desktop
    PkgConfig::BENCH_VIEWER Threads::Threads)
endif()
