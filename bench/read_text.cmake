# The cue list of a 2-hour SubRip track in Matroska through the exports (a headless media's
# read_text, and a loaded player's TextSubtitleExtraction.read), against a demux and
# avcodec_decode_subtitle2 loop in-process.
if(TARGET zandrel_mediacore_player_test)
  add_executable(bench_read_text ${CMAKE_CURRENT_LIST_DIR}/read_text_bench.cpp)
  velmora_warnings(bench_read_text)
  add_dependencies(bench_read_text zandrel_mediacore_player_test zandrel_player_probe_headers)
  target_include_directories(bench_read_text PRIVATE ${CMAKE_BINARY_DIR}/mediacore/player/tests/hostbind
    ${CMAKE_BINARY_DIR}/mediacore/hostbind ${CMAKE_SOURCE_DIR}/mediacore/player/tests)
  target_link_libraries(bench_read_text PRIVATE zandrel_ffi_sys velmora_testing GTest::gtest
    PkgConfig::ZANDREL_FFMPEG benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_read_text PRIVATE
    ZANDREL_PLAYER_TEST_LIBRARY="$<TARGET_FILE:zandrel_mediacore_player_test>"
    ZANDREL_PLAYER_FIXTURE_DIR="${CMAKE_BINARY_DIR}/bench/player-fixtures")
endif()
