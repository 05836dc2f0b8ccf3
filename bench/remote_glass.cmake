# Glass to glass through the whole road: the host and viewer programs on two Xvfb servers,
# negotiating through the stand-in's signalling on loopback, a painter on the host's screen and a
# watcher of the viewer's window.
if(TARGET orvane_native_rtc_host AND TARGET orvane_native_rtc_viewer AND TARGET velmora_data
   AND TARGET velmora_service_stand_in)
  find_package(X11 REQUIRED)
  add_executable(bench_remote_glass ${CMAKE_CURRENT_LIST_DIR}/remote_glass_bench.cpp)
  velmora_warnings(bench_remote_glass)
  target_include_directories(bench_remote_glass PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support
    ${CMAKE_SOURCE_DIR}/rtc/viewer/tests ${CMAKE_SOURCE_DIR}/rtc/host/tests)
  target_link_libraries(bench_remote_glass PRIVATE velmora_data velmora_service_stand_in velmora_testing
    orvane_native_rtc_viewer_core X11::X11 X11::Xdamage X11::Xrandr Threads::Threads)
  target_compile_definitions(bench_remote_glass PRIVATE ORVANE_NATIVE_RTC_HOST="$<TARGET_FILE:orvane_native_rtc_host>"
    ORVANE_NATIVE_RTC_VIEWER="$<TARGET_FILE:orvane_native_rtc_viewer>")
  add_dependencies(bench_remote_glass orvane_native_rtc_host orvane_native_rtc_viewer)
endif()
