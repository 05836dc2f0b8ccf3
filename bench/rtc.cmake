# RTC engine: data-channel throughput and message rate between two webrtcbin transports on
# loopback, and the time from the first offer line to "rtc_media_connected" between two engine
# processes, and ICE recovery (restart offer to the first new picture) against that fresh connection.
if(TARGET m1_engine AND TARGET m1_engine_test_host)
  add_executable(rtc_bench ${CMAKE_CURRENT_LIST_DIR}/rtc_datachannel_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/rtc_connect_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rtc_recovery_bench.cpp)
  velmora_warnings(rtc_bench)
  target_include_directories(rtc_bench PRIVATE ${CMAKE_SOURCE_DIR}/rtc/engine/src)
  target_link_libraries(rtc_bench PRIVATE m1_engine velmora_testing benchmark::benchmark_main)
  target_compile_definitions(rtc_bench PRIVATE M1_ENGINE_TEST_HOST="$<TARGET_FILE:m1_engine_test_host>")
  add_dependencies(rtc_bench m1_engine_test_host)
endif()
