# Online subtitles: a 14 MB GB18030 SubRip in gzip fetched by the subtitle service from loopback
# fakes (link, download, decoding on a blocking worker), against curl | gzip -dc | iconv of the
# same file from the same host.
if(TARGET zandrel_remote_sources AND TARGET velmora_fake_subtitle_services)
  add_executable(online_subtitles_bench online_subtitles_bench.cpp)
  velmora_warnings(online_subtitles_bench)
  target_include_directories(online_subtitles_bench PRIVATE ${CMAKE_SOURCE_DIR}/testing)
  target_link_libraries(online_subtitles_bench PRIVATE zandrel_remote_sources velmora_fake_subtitle_services
                                                       benchmark::benchmark)
endif()
