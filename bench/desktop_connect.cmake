# Connecting to a Mac of the account: the viewing controller from its lease to the phase
# connected against the launcher alone on a claimed credential until the first frame, interleaved
# in one run, with the viewer program on Xvfb, the engine's test host as the other computer and
# the stand-in on 127.0.0.1.
if(TARGET velmora_app AND TARGET velmora_service_stand_in AND TARGET orvane_native_rtc_viewer
   AND TARGET m1_engine_test_host)
  add_executable(desktop_connect_bench ${CMAKE_CURRENT_LIST_DIR}/desktop_connect_bench.cpp)
  velmora_warnings(desktop_connect_bench)
  target_link_libraries(desktop_connect_bench PRIVATE velmora_app velmora_service_stand_in velmora_testing
    velmora_app_test_support velmora_bench_qt_main)
  target_compile_definitions(desktop_connect_bench PRIVATE
    ORVANE_NATIVE_RTC_VIEWER="$<TARGET_FILE:orvane_native_rtc_viewer>"
    M1_ENGINE_TEST_HOST_WRAPPER="$<TARGET_FILE_DIR:m1_engine_test_host>/m1_engine_test_host_wrapper.sh")
  add_dependencies(desktop_connect_bench orvane_native_rtc_viewer m1_engine_test_host)
endif()
