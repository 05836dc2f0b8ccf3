# Native RTC connection: from open to "rtc_media_ready" of two engine test hosts behind their
# connections through the stand-in's signalling sockets, against the same two hosts joined by a
# direct line relay, in one run; and the Qt thread's lag while the connections negotiate.
if(TARGET velmora_app AND TARGET velmora_service_stand_in AND TARGET m1_engine_test_host)
  add_executable(native_rtc_bench ${CMAKE_CURRENT_LIST_DIR}/native_rtc_bench.cpp)
  velmora_warnings(native_rtc_bench)
  target_include_directories(native_rtc_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
  target_link_libraries(native_rtc_bench PRIVATE velmora_app velmora_service_stand_in velmora_testing
    velmora_bench_qt_main)
  target_compile_definitions(native_rtc_bench PRIVATE M1_ENGINE_TEST_HOST="$<TARGET_FILE:m1_engine_test_host>"
    M1_ENGINE_TEST_HOST_WRAPPER="$<TARGET_FILE_DIR:m1_engine_test_host>/m1_engine_test_host_wrapper.sh")
  add_dependencies(native_rtc_bench m1_engine_test_host)
endif()
