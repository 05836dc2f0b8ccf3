# The viewer's decode and presentation (ViewerDecoder -> ViewerRenderer) against avdec_h264 and
# vulkansink on the same 720p60 stream, same run, on Xvfb with lavapipe.
if(TARGET orvane_native_rtc_viewer_gpu AND TARGET orvane_native_rtc_viewer_overlay AND TARGET m1_viewer_decode AND TARGET m1_desktop)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_VIEWER REQUIRED IMPORTED_TARGET x11 xext gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
  add_executable(bench_viewer_present ${CMAKE_CURRENT_LIST_DIR}/viewer_present_bench.cpp)
  velmora_warnings(bench_viewer_present)
  target_link_libraries(bench_viewer_present PRIVATE orvane_native_rtc_viewer_gpu orvane_native_rtc_viewer_overlay m1_viewer_decode m1_desktop
    PkgConfig::BENCH_VIEWER Threads::Threads)
  # The video pass alone, offscreen: the planes as the renderer hands them over against the road before.
  add_executable(bench_viewer_present_draw ${CMAKE_CURRENT_LIST_DIR}/viewer_present_draw_bench.cpp)
  velmora_warnings(bench_viewer_present_draw)
  target_link_libraries(bench_viewer_present_draw PRIVATE orvane_native_rtc_viewer_gpu velmora_gpu_drain)
endif()

# The viewer program's input road (XTest -> viewer -> engine -> host test program) against the
# engine's own (m1_send_input from a test viewer -> host test program), same run, on Xvfb.
if(TARGET orvane_native_rtc_viewer AND TARGET m1_engine_test_host AND TARGET velmora_testing)
  find_package(X11 REQUIRED)
  add_executable(bench_viewer_input ${CMAKE_CURRENT_LIST_DIR}/viewer_input_bench.cpp)
  velmora_warnings(bench_viewer_input)
  target_include_directories(bench_viewer_input PRIVATE ${CMAKE_SOURCE_DIR}/rtc/viewer/tests)
  target_link_libraries(bench_viewer_input PRIVATE velmora_testing X11::X11 X11::Xdamage X11::Xtst Threads::Threads)
  target_compile_definitions(bench_viewer_input PRIVATE
    ORVANE_NATIVE_RTC_VIEWER="$<TARGET_FILE:orvane_native_rtc_viewer>"
    M1_ENGINE_TEST_HOST="$<TARGET_FILE:m1_engine_test_host>")
  add_dependencies(bench_viewer_input orvane_native_rtc_viewer m1_engine_test_host)
endif()
