# A whole playback session over 20 s of 1080p30 H.264 with AAC, as fast as the workers deliver,
# against ffmpeg decoding the same file into its null muxer.
if(TARGET zandrel_session AND TARGET zandrel_test_support)
  add_executable(bench_playback_session ${CMAKE_CURRENT_LIST_DIR}/playback_session_bench.cpp)
  target_link_libraries(bench_playback_session PRIVATE zandrel_session zandrel_test_support zandrel_source
    benchmark::benchmark)
endif()
