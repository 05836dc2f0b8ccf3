# Playback engine: decoding through our input and decoders against the ffmpeg program.
if(TARGET zandrel_media_ffmpeg AND TARGET velmora_http_peer)
  add_executable(media_decode_bench ${CMAKE_CURRENT_LIST_DIR}/media_decode_bench.cpp)
  velmora_warnings(media_decode_bench)
  target_link_libraries(media_decode_bench PRIVATE zandrel_media_ffmpeg zandrel_source velmora_http_peer
    PkgConfig::ZANDREL_FFMPEG benchmark::benchmark)
endif()
