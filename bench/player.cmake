# The exported player through the test library (stop, release while playing, load to Ready)
# against channels, a bare session's shutdown and avformat's open of the same file.
if(TARGET zandrel_mediacore_player_test AND TARGET velmora_http_peer)
  add_executable(bench_player ${CMAKE_CURRENT_LIST_DIR}/player_bench.cpp)
  velmora_warnings(bench_player)
  add_dependencies(bench_player zandrel_mediacore_player_test zandrel_player_probe_headers)
  target_include_directories(bench_player PRIVATE ${CMAKE_BINARY_DIR}/mediacore/player/tests/hostbind
    ${CMAKE_BINARY_DIR}/mediacore/hostbind ${CMAKE_SOURCE_DIR}/mediacore/player/tests)
  target_link_libraries(bench_player PRIVATE zandrel_session zandrel_test_support zandrel_source zandrel_ffi_sys
    velmora_http_peer velmora_testing GTest::gtest PkgConfig::ZANDREL_FFMPEG benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_player PRIVATE
    ZANDREL_PLAYER_TEST_LIBRARY="$<TARGET_FILE:zandrel_mediacore_player_test>"
    ZANDREL_PLAYER_FIXTURE_DIR="${CMAKE_BINARY_DIR}/bench/player-fixtures")
endif()
