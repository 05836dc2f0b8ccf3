# A seek through the exported player (test library, stepped test surface) to its SeekCompleted,
# against av_seek_frame and decoding to the next picture on an input already open in-process.
if(TARGET zandrel_mediacore_player_test)
  add_executable(bench_player_seek ${CMAKE_CURRENT_LIST_DIR}/player_seek_bench.cpp)
  velmora_warnings(bench_player_seek)
  add_dependencies(bench_player_seek zandrel_mediacore_player_test zandrel_player_probe_headers)
  target_include_directories(bench_player_seek PRIVATE ${CMAKE_BINARY_DIR}/mediacore/player/tests/hostbind
    ${CMAKE_BINARY_DIR}/mediacore/hostbind ${CMAKE_SOURCE_DIR}/mediacore/player/tests)
  target_link_libraries(bench_player_seek PRIVATE zandrel_ffi_sys velmora_testing GTest::gtest
    PkgConfig::ZANDREL_FFMPEG benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_player_seek PRIVATE
    ZANDREL_PLAYER_TEST_LIBRARY="$<TARGET_FILE:zandrel_mediacore_player_test>"
    ZANDREL_PLAYER_FIXTURE_DIR="${CMAKE_BINARY_DIR}/bench/player-fixtures")
endif()
