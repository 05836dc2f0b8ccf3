# Playback engine: a 2-hour external PGS file through our reader and decoder against FFmpeg's
# "sup" demuxer and avcodec_decode_subtitle2 with the same RGBA conversion.
if(TARGET zandrel_media_ffmpeg)
  add_executable(bench_sup_decode ${CMAKE_CURRENT_LIST_DIR}/sup_decode_bench.cpp)
  velmora_warnings(bench_sup_decode)
  target_link_libraries(bench_sup_decode PRIVATE zandrel_media_ffmpeg zandrel_source PkgConfig::ZANDREL_FFMPEG
    benchmark::benchmark)
endif()
