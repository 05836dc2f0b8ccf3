# Remote-desktop host: input latency from the viewer's m1_send_input to the event at another X
# client (Xvfb), beside the same events injected directly with XTest.
if(TARGET orvane_native_rtc_host AND TARGET orvane_host_test_viewer)
  find_package(X11 REQUIRED)
  add_executable(host_input_bench ${CMAKE_CURRENT_LIST_DIR}/host_input_bench.cpp)
  velmora_warnings(host_input_bench)
  target_include_directories(host_input_bench PRIVATE ${CMAKE_SOURCE_DIR}/rtc/host/tests)
  target_link_libraries(host_input_bench PRIVATE orvane_native_rtc_host_core velmora_testing X11::X11 X11::Xtst
    X11::Xrandr benchmark::benchmark_main)
  target_compile_definitions(host_input_bench PRIVATE
    ORVANE_NATIVE_RTC_HOST="$<TARGET_FILE:orvane_native_rtc_host>"
    ORVANE_HOST_TEST_VIEWER="$<TARGET_FILE:orvane_host_test_viewer>")
  add_dependencies(host_input_bench orvane_native_rtc_host orvane_host_test_viewer)
endif()
