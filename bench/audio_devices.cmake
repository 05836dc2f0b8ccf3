# The engine's sound from the host's sink to the viewer's, against a plain Opus-over-RTP
# pipeline (in process) between the same two PulseAudio servers.
if(TARGET m1_engine_test_host AND TARGET velmora_pulse_audio AND TARGET velmora_testing)
  add_executable(bench_audio_devices ${CMAKE_CURRENT_LIST_DIR}/audio_devices_bench.cpp)
  velmora_warnings(bench_audio_devices)
  target_include_directories(bench_audio_devices PRIVATE ${CMAKE_SOURCE_DIR}/rtc/engine/tests)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_AUDIO_GST REQUIRED IMPORTED_TARGET gstreamer-1.0)
  target_link_libraries(bench_audio_devices PRIVATE velmora_pulse_audio velmora_testing PkgConfig::BENCH_AUDIO_GST)
  target_compile_definitions(bench_audio_devices PRIVATE M1_ENGINE_TEST_HOST="$<TARGET_FILE:m1_engine_test_host>")
  add_dependencies(bench_audio_devices m1_engine_test_host)
endif()
